/*
 * Applies what another device of the same account sent, so that read marks, reminders, scheduled
 * messages, settings, saved messages and preferences agree between devices. apply_own_sync checks
 * the sender and picks the handling by the `what` string; the data is then parsed, State changed
 * and the events for it returned. A refused sender or an unknown `what` gives an empty list. Where
 * values carry an `updated` stamp, an older one does not replace a newer one.
 */
#include "zolt_client/state/own_sync.hpp"

#include <algorithm>

#include "jsonrec/jsonrec.hpp"
#include "zolt_client/base/stamps.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/identity.hpp"

namespace zolt_client::inline state {
namespace {

// The `data` of "conv_prefs" and of "conv_forget".
struct PrefsData {
  std::string conversation;
  ConvPrefs prefs;
  static constexpr auto json_table() {
    using jsonrec::field;
    return jsonrec::record<PrefsData>("Data", field("conversation", &PrefsData::conversation),
                                      field("prefs", &PrefsData::prefs));
  }
  JSONREC_METHODS(PrefsData)
};
struct ForgetData {
  std::string conversation;
  static constexpr auto json_table() {
    return jsonrec::record<ForgetData>("Data", jsonrec::field("conversation", &ForgetData::conversation));
  }
  JSONREC_METHODS(ForgetData)
};

std::vector<ClientEvent> one(ClientEvent::Value v) {
  return {ClientEvent{std::move(v)}};
}

// Marks the listed messages read, then counts again what is still unread among the stored ones.
// The counters can go down here but not up: with 3 stored, a recount of 5 leaves 3 and a recount
// of 1 gives 1. Data that is not an array marks nothing, yet the recount and the event still
// happen.
std::vector<ClientEvent> apply_read(State& state, std::string_view conversation_id,
                                    const nlohmann::json& data) {
  const std::string id(conversation_id);
  std::vector<std::string> ids;
  if (data.is_array())
    for (const auto& v : data)
      if (v.is_string()) ids.push_back(v.get<std::string>());
  std::uint32_t unread = 0, mentions = 0;
  state.messages.update_ids(id, ids, [](Message& m) { m.read = true; });
  state.messages.for_each_unread(id, [&](const Message& m) {
    // System lines stay out of the unread count but can still add a mention.
    if (!m.system && unread < UINT32_MAX) ++unread;
    if (m.mentions_me && mentions < UINT32_MAX) ++mentions;
  });
  if (auto c = state.conversations.find(id); c != state.conversations.end()) {
    c->second.unread = std::min(c->second.unread, unread);
    c->second.mentions = std::min(c->second.mentions, mentions);
  }
  return one(ClientEvent::Conversation{id});
}

bool valid_later_id(std::string_view id) {
  return text::is_token_id(id);
}

std::vector<ClientEvent> apply_later(State& state, const nlohmann::json& data, std::uint64_t now) {
  auto item = later::Item::deserialize(data);
  if (!item) return {};
  // `updated` as the other device wrote it (base/stamps.hpp), dropped when too far ahead.
  bool changed = false;
  if (auto* r = std::get_if<Reminder>(&item->value)) {
    if (!stamp_in_reach(r->updated, now)) return {};
    // The note is limited in characters, the scheduled text below in bytes.
    if (!valid_later_id(r->id) || text::scalar_count(r->note) > Reminder::max_note_chars) return {};
    changed = merge_reminder(state.teams.later, std::move(*r));
  } else if (auto* s = std::get_if<Scheduled>(&item->value)) {
    if (!stamp_in_reach(s->updated, now)) return {};
    if (!valid_later_id(s->id) || text::is_blank(s->text) || s->text.size() > Scheduled::max_text_bytes)
      return {};
    changed = merge_scheduled(state.teams.later, std::move(*s));
  }
  if (!changed) return {};
  return one(ClientEvent::Later{});
}

// Drops a conversation this device is no longer active in: its MLS group, then the record and the
// messages. If it is still active here, the work goes to services.leave; without that service
// nothing changes.
std::vector<ClientEvent> apply_forget(State& state, const nlohmann::json& data,
                                      const OwnSyncServices& services) {
  auto d = ForgetData::from_value(data);
  if (!d) return {};
  auto c = state.conversations.find(d->conversation);
  if (c == state.conversations.end()) return {};
  // Left on another device, whose leave could not be posted: this device leaves as well.
  if (c->second.active)
    return services.leave ? services.leave(state, d->conversation) : std::vector<ClientEvent>{};
  if (auto group_id = zolt_proto::hex_decode(d->conversation); group_id && state.mls) {
    // A failure to forget the group is ignored, so the conversation and its messages still go.
    if (auto group = state.mls->conversation(*group_id)) (void)state.mls->forget_conversation(**group);
  }
  state.conversations.erase(c);
  state.messages.remove_list(d->conversation);
  return one(ClientEvent::Removed{d->conversation});
}

}  // namespace

// The later `updated` wins and a tie keeps the stored reminder, so applying the same one twice
// reports no change. The max_entries limit stops new ids alone; a known id can still be updated
// when the map is full.
bool merge_reminder(LaterState& later, Reminder reminder) {
  auto& map = later.reminders;
  if (auto it = map.find(reminder.id); it != map.end()) {
    if (it->second.updated >= reminder.updated) return false;
    it->second = std::move(reminder);
    return true;
  }
  if (map.size() >= LaterState::max_entries) return false;
  const std::string id = reminder.id;
  map.emplace(id, std::move(reminder));
  return true;
}

// Works as merge_reminder does, with one more rule: a sent entry stamped 100 refuses an unsent one
// stamped 200, but accepts a sent one stamped 200.
bool merge_scheduled(LaterState& later, Scheduled scheduled) {
  auto& map = later.scheduled;
  if (auto it = map.find(scheduled.id); it != map.end()) {
    if (it->second.updated >= scheduled.updated) return false;
    if (it->second.sent && !scheduled.sent) return false;  // a sent message never becomes unsent
    it->second = std::move(scheduled);
    return true;
  }
  if (map.size() >= LaterState::max_entries) return false;
  const std::string id = scheduled.id;
  map.emplace(id, std::move(scheduled));
  return true;
}

std::vector<ClientEvent> apply_own_sync(State& state, std::string_view conversation_id,
                                        const OwnSyncSender& sender, std::string_view what,
                                        const nlohmann::json& data, const OwnSyncServices& services) {
  const std::string own = user_id_or_empty(state.device_id);
  // An empty own id has to be refused, or a sender with an empty account would match it. A
  // matching account is not enough: its key must be pinned too.
  if (own.empty() || sender.account != own || !sender.key_pinned) return {};
  const std::uint64_t now = now_ms();

  if (what == "read") return apply_read(state, conversation_id, data);
  if (what == "later") return apply_later(state, data, now);
  if (what == "receipts") {
    auto settings = ReceiptSettings::from_value(data);
    // A stamp far ahead would hold these settings against every later change.
    if (!settings || !stamp_in_reach(settings->updated, now)) return {};
    auto& stored = state.rich.receipts.settings;
    // Unlike in the merges above, an equal stamp gets through and overwrites the stored settings.
    if (settings->updated < stored.updated) return {};
    stored = std::move(*settings);
    return one(ClientEvent::Settings{std::string(conversation_id)});
  }
  if (what == "ws_prefs") {
    auto prefs = WorkspacePrefs::deserialize(data);
    // `updated` as the other device wrote it (base/stamps.hpp), dropped when too far ahead.
    if (!prefs || !stamp_in_reach(prefs->updated, now) || !services.import_workspace_prefs) return {};
    if (!services.import_workspace_prefs(state.ws.prefs, std::move(*prefs))) return {};
    return one(ClientEvent::Workspace{});
  }
  if (what == "saved_add") {
    auto item = SavedItem::from_value(data);
    // Kept as saved there, so every device lists the saved messages in the same order; one
    // stamped too far ahead would stay on top for good.
    if (!item || !stamp_in_reach(item->saved_at, now)) return {};
    // The attachment is kept in the form the service returns; without the service it is removed
    // and the message saved without it.
    if (item->message.att) {
      item->message.att =
          services.normalize_attachment ? services.normalize_attachment(*item->message.att) : std::nullopt;
    }
    const std::string id = item->message.id;
    // Replaces an entry already saved under this id, whatever its saved_at.
    state.rich.saved[id] = std::move(*item);
    return one(ClientEvent::Saved{});
  }
  if (what == "saved_del") {
    if (data.is_string()) {
      const std::string id = data.get<std::string>();
      if (services.unsave_message)
        services.unsave_message(state, id);
      else
        state.rich.saved.erase(id);
    }
    return one(ClientEvent::Saved{});
  }
  if (what == "conv_prefs") {
    auto d = PrefsData::from_value(data);
    if (!d || !stamp_in_reach(d->prefs.updated, now)) return {};
    ConvPrefs prefs = d->prefs.normalize();
    auto c = state.conversations.find(d->conversation);
    // Preferences for a conversation this device does not have are dropped, not kept for later; an
    // equal stamp changes nothing.
    if (c == state.conversations.end() || c->second.prefs.updated >= prefs.updated) return {};
    c->second.prefs = std::move(prefs);
    return one(ClientEvent::Workspace{});
  }
  if (what == "conv_forget") return apply_forget(state, data, services);
  return {};
}

}  // namespace zolt_client::inline state
