#include "zolt_client/send/start.hpp"

#include <algorithm>
#include <optional>

#include "zolt_client/base/log.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/send/keys.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/maker.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/identity.hpp"

namespace zolt_client::inline send {
namespace {

constexpr log::Target kStartTarget("send");

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

std::vector<std::string> accounts_of(const std::vector<std::string>& identities) {
  std::vector<std::string> out;
  for (const auto& identity : identities)
    if (auto u = zolt_proto::user_id_of(identity)) out.push_back(std::move(*u));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool has_pinned_device(const State& state, const std::string& account) {
  auto it = state.contacts.find(account);
  return it != state.contacts.end() && !it->second.devices.empty();
}

ConversationInfo new_record(std::string id, std::string_view title, std::vector<std::string> members,
                            std::string_view own) {
  ConversationInfo c;
  c.id = std::move(id);
  c.created = c.last_ts = now_ms();
  c.last_refresh = c.created / 1000;
  c.active = true;
  std::string trimmed(text::trim(title));
  if (trimmed.empty()) {
    std::vector<std::string> others;
    for (const auto& m : members)
      if (m != own) others.push_back(m);
    trimmed = joined(others);
  }
  c.title = std::move(trimmed);
  c.kind = members.size() > 2 ? ConvKind::group : ConvKind::direct;
  c.members = std::move(members);
  return c;
}

// The stored conversation that a start of these people, title and kind began and whose Welcome
// still waits for the server's answer: the same start asked again.
std::optional<std::string> start_waiting(State& state, std::string_view own,
                                         const std::vector<std::string>& others, std::string_view title,
                                         const std::optional<ConvDetails>& details) {
  std::vector<std::string> members = others;
  members.emplace_back(own);
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  std::string trimmed(text::trim(title));
  if (trimmed.empty()) trimmed = joined(others);
  for (const auto& [id, c] : state.conversations) {
    if (c.members != members || c.title != trimmed) continue;
    const bool kind_matches = details && details->kind
                                  ? c.kind == *details->kind
                                  : c.kind == ConvKind::direct || c.kind == ConvKind::group;
    if (!kind_matches || !has_unsent_handshakes(state, id)) continue;
    auto group = load_group(state, id);
    if (group && (*group)->epoch() == 0 && commit_unanswered(state, **group)) return id;
  }
  return std::nullopt;
}

}  // namespace

std::string starting_line(const std::vector<std::string>& accounts) {
  return "Starting the conversation with " + joined(accounts) +
         "\u2026 this finishes when the server answers";
}

std::vector<std::string> other_accounts(const std::vector<std::string>& accounts, std::string_view own) {
  std::vector<std::string> out;
  for (const auto& entry : accounts) {
    std::string a(text::trim(entry));
    for (char& ch : a)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (a != own) out.push_back(std::move(a));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::expected<Started, Error> start_conversation(State& state, const net::Client& api,
                                                 const Announcer& announcer,
                                                 const std::vector<std::string>& accounts,
                                                 std::string_view title,
                                                 const std::optional<ConvDetails>& details,
                                                 std::optional<crypto::ByteView> group_id) {
  const std::string own = user_id_or_empty(state.device_id);
  const std::vector<std::string> others = other_accounts(accounts, own);
  const bool alone_allowed = details && (details->team || details->kind == ConvKind::team);
  if (others.empty() && !alone_allowed)
    return std::unexpected(Error::invalid("add at least one other person"));
  for (const auto& a : others)
    if (!zolt_proto::parse_user_id(a)) return std::unexpected(Error::invalid(a + " is not user@home"));
  // A workspace's id names its conversation for good: never start over one that is stored.
  if (group_id && state.conversations.contains(zolt_proto::hex_encode(*group_id)))
    return std::unexpected(
        Error::invalid("conversation " + zolt_proto::hex_encode(*group_id) + " already exists"));
  if (!state.mls) return std::unexpected(Error::crypto("no MLS engine"));
  // Asked again while the Welcome of the same start waits: that conversation, its Welcome sent
  // again first; nothing is claimed and no second conversation made.
  if (!group_id)
    if (auto same = start_waiting(state, own, others, title, details)) {
      auto group = load_group(state, *same);
      if (!group) return std::unexpected(std::move(group.error()));
      Settled settled;
      if (still_unanswered(state, api, **group, &settled)) return Started{*same, {}, true};
      if ((*group)->epoch() > 0) {
        if (settled.welcomed && announcer.announce_details)
          if (auto told = announcer.announce_details(state, *same); !told)
            log::warn(kStartTarget, "start: details: " + told.error().to_string());
        if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
        return Started{*same, {}, false};
      }
      // Refused meanwhile: that start never began, and this one starts anew.
      state.conversations.erase(*same);
      forget_handshakes(state, *same);
      (void)state.mls->forget_conversation(**group);
    }

  std::vector<crypto::Bytes> packages;
  std::vector<std::string> to;
  std::vector<std::string> empty_claims;
  std::vector<std::string> claim_order = others;
  claim_order.push_back(own);
  for (const auto& account : claim_order) {
    auto claimed = claim_key_packages(state, api, account);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    if (claimed->empty() && account != own) empty_claims.push_back(account);
    for (auto& c : *claimed) {
      if (c.device == state.device_id) continue;
      packages.push_back(std::move(c.key_package));
      to.push_back(std::move(c.device));
    }
  }
  std::vector<std::string> unknown;
  for (const auto& a : others)
    if (!has_pinned_device(state, a)) unknown.push_back(a);
  if (!unknown.empty())
    return std::unexpected(Error::invalid("not on ZOLT yet (or out of keys): " + joined(unknown)));

  auto group = state.mls->create_conversation(group_id);
  if (!group) return std::unexpected(Error::from_core_text(std::move(group.error())));
  const crypto::Bytes gid = (*group)->group_id();
  const std::string id = zolt_proto::hex_encode(gid);
  if (state.conversations.contains(id))
    return std::unexpected(Error::invalid("conversation " + id + " already exists"));

  // Stored with the people it invites before the Welcome leaves: a device that ends during the
  // send still holds the conversation, and the Welcome kept with it goes out again.
  std::vector<std::string> members = accounts_of(to);
  members.push_back(own);
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  ConversationInfo record = new_record(id, title, std::move(members), own);
  std::vector<std::string> not_added;
  for (const auto& a : empty_claims)
    if (!std::binary_search(record.members.begin(), record.members.end(), a)) not_added.push_back(a);
  if (!not_added.empty()) record.alert = "out of keys, not added: " + joined(not_added);
  const std::string announced_title = text::is_blank(title) ? std::string() : record.title;
  std::vector<std::string> invited = record.members;
  std::erase(invited, own);
  state.conversations[id] = std::move(record);
  note_maker(state, id, own);
  std::optional<ConvDetails> announce = details;
  if (!announce && !announced_title.empty()) {
    announce.emplace();
    announce->title = announced_title;
  }

  std::optional<Error> unanswered;
  if (!packages.empty()) {
    auto commit = (*group)->add_members(packages);
    auto refused = [&](Error e) -> std::expected<Started, Error> {
      state.conversations.erase(id);
      (void)state.mls->forget_conversation(**group);
      if (auto saved = state.save(); !saved) log::warn(kStartTarget, "start: " + saved.error().to_string());
      return std::unexpected(std::move(e));
    };
    if (!commit) return refused(Error::from_core_text(std::move(commit.error())));
    if (!commit->welcome) return refused(Error::protocol("no welcome"));
    CommitLines lines;
    if (!group_id) lines.waiting = starting_line(invited);
    auto sent = send_welcome(state, api, **group, to, *commit->welcome, commit_tag(**group, commit->epoch),
                             std::move(lines));
    if (!sent) {
      // Without an answer the Welcome stays pending and the conversation is kept for it.
      if (!has_unsent_handshakes(state, **group)) return refused(std::move(sent.error()));
      unanswered = std::move(sent.error());
    }
  }
  if (!unanswered) state.refresh_members(id, **group);
  if (announcer.mark_roster_sent) announcer.mark_roster_sent(state, id);
  // Told once the Welcome is out, by whichever settles it.
  if (unanswered && !group_id && announce && announcer.keep_details)
    announcer.keep_details(*announce, state, id);
  if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
  if (unanswered) {
    if (group_id) return std::unexpected(std::move(*unanswered));
    log::warn(kStartTarget,
              "start: conversation " + id + ": waiting for the server's answer: " + unanswered->to_string());
    return Started{id, std::move(not_added), true};
  }

  if (announce && announcer.post_meta_line)
    if (auto posted = announcer.post_meta_line(*announce, state, id, **group, false); !posted)
      return std::unexpected(std::move(posted.error()));
  return Started{id, std::move(not_added)};
}

}  // namespace zolt_client::inline send
