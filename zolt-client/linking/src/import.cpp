/*
 * Merges a history bundle from another device into the local state. The whole bundle is checked
 * first, so a refusal leaves the state unchanged; after that come saved messages and settings,
 * reminders and scheduled texts, contacts, conversations and finally messages. Each part has its
 * own rule for entries held on both sides, mostly by time stamp or by keeping the local one.
 * Nothing is saved here, so the caller must store the state afterwards.
 */
#include "zolt_client/linking/import.hpp"

#include <algorithm>
#include <set>

#include "zolt_client/base/text.hpp"
#include "zolt_client/state/own_sync.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/team/prefs_checks.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/identity.hpp"

namespace zolt_client::linking {

namespace {

bool names_a_file(std::string_view id) {
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool attachment_ok(const Message& m) {
  return !m.att || names_a_file(m.att->id);
}

// Hexadecimal of either case, as a group id.
std::optional<crypto::Bytes> group_id_of(std::string_view id) {
  // Two digits make one byte, so an odd length cannot be a group id. Upper case is folded first,
  // so that both spellings lead to the same bytes.
  if (id.size() % 2 != 0) return std::nullopt;
  std::string lower(id);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; });
  return zolt_proto::hex_decode(lower);
}

// Unlike a bad attachment id, an id that fails here does not refuse the bundle: import_bundle
// skips just that reminder or scheduled text.
bool later_id_ok(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// A missing stamp counts as 0, older than any real change.
std::uint64_t stamp_of(const ConversationInfo& c, const char* key) {
  auto it = c.meta_ts.find(key);
  return it == c.meta_ts.end() ? 0 : it->second;
}

}  // namespace

std::expected<void, Error> check_bundle(const Bundle& bundle) {
  for (const auto& [_, list] : bundle.messages)
    for (const Message& m : list)
      if (!attachment_ok(m)) return std::unexpected(Error::protocol("link bundle chunk"));
  for (const auto& [_, item] : bundle.rich.saved)
    if (!attachment_ok(item.message)) return std::unexpected(Error::protocol("link bundle chunk"));
  return {};
}

std::expected<Imported, Error> import_bundle(State& state, Bundle bundle, Origin origin) {
  if (auto checked = check_bundle(bundle); !checked) return std::unexpected(std::move(checked.error()));
  Imported counts;
  const std::string own = zolt_proto::user_id_of(state.device_id).value_or(std::string());

  // Saved messages, receipt settings and pictures.
  for (auto& [id, item] : bundle.rich.saved) state.rich.saved.try_emplace(id, std::move(item));
  // try_emplace leaves entries whose id is already held in the bundle and moved-from shells of the
  // others, so the map is emptied before merge_into sees the rest of `rich`.
  bundle.rich.saved.clear();
  bundle.rich.merge_into(state.rich);
  if (bundle.rich.ws) {
    WorkspacePrefs cleaned = team::workspace_mode::sanitize_prefs(std::move(*bundle.rich.ws));
    // Strictly newer: on equal stamps the preferences of this device stay.
    if (cleaned.updated > state.ws.prefs.updated) state.ws.prefs = std::move(cleaned);
  }
  if (bundle.later) {
    for (auto& [_, reminder] : bundle.later->reminders)
      if (later_id_ok(reminder.id)) (void)merge_reminder(state.teams.later, std::move(reminder));
    for (auto& [_, scheduled] : bundle.later->scheduled)
      if (later_id_ok(scheduled.id) && scheduled.text.size() <= Scheduled::max_text_bytes &&
          !text::is_blank(scheduled.text))
        (void)merge_scheduled(state.teams.later, std::move(scheduled));
  }

  // A contact held here keeps its pins and its mark; a new one brings them only from a device of
  // this account.
  for (auto& [account, contact] : bundle.contacts) {
    if (state.contacts.contains(account)) continue;
    // Without a proven origin the contact itself still comes in, but no trust decision made
    // elsewhere is taken over with it.
    if (origin != Origin::own_device) {
      contact.devices.clear();
      contact.verified = false;
    }
    state.contacts.emplace(account, std::move(contact));
  }

  counts.conversations = bundle.conversations.size();
  for (auto& [id, incoming] : bundle.conversations) {
    auto held = state.conversations.find(id);
    if (held != state.conversations.end()) {
      ConversationInfo& c = held->second;
      // A title or timer changed here later than there stays.
      if (stamp_of(incoming, "title") >= stamp_of(c, "title")) c.title = incoming.title;
      // Ties go to the bundle, for the title as well: stamps 5 against 7 keep the local value, 7
      // against 7 take the incoming one, and so do two missing title stamps.
      if (incoming.ttl_set_at >= c.ttl_set_at) c.ttl = incoming.ttl;
      c.created = incoming.created;
      c.merge_from(incoming);
      continue;
    }
    ConversationInfo fresh = std::move(incoming);
    // Unread and mention counts, the alert and tree_ts describe the other device, so a
    // conversation new to this one starts without them.
    fresh.unread = 0;
    fresh.mentions = 0;
    fresh.alert.reset();
    fresh.tree_ts = 0;
    auto group = group_id_of(id);
    // Active only if this device's own engine already holds the group; an undecodable id or an
    // absent engine gives false.
    fresh.active = group && state.mls && state.mls->conversation(*group).has_value();
    fresh.normalize_stored();
    state.conversations.emplace(id, std::move(fresh));
  }

  for (auto& [id, incoming] : bundle.messages) {
    // Messages are matched by id within the conversation, and the local copy wins. Importing the
    // same bundle a second time therefore adds 0 messages.
    std::set<std::string> held;
    state.messages.for_each(id, [&](const Message& m) { held.insert(m.id); });
    std::erase_if(incoming, [&](const Message& m) { return held.contains(m.id); });
    for (Message& m : incoming) {
      auto from = zolt_proto::user_id_of(m.from);
      // Worked out anew from the sender's user id instead of trusting the bundle's flag: a text
      // from alice's desk is also hers on her laptop. A sender that does not parse is not own.
      m.mine = from && *from == own;
    }
    // Counted after the held ones are removed and before the list is moved away.
    counts.messages += incoming.size();
    // Among the held ones by time, the bundle's first on a tie; those held keep their places.
    state.messages.merge(id, std::move(incoming),
                         [](const Message& a, const Message& b) { return a.ts < b.ts; });
  }
  return counts;
}

}  // namespace zolt_client::linking
