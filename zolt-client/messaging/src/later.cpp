#include "zolt_client/messaging/later.hpp"

#include "zolt_client/base/log.hpp"
#include "zolt_client/base/saturate.hpp"
#include "zolt_client/base/stamps.hpp"
#include "zolt_client/rich_send/later.hpp"
#include "zolt_client/rich_send/post.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client::inline messaging {
namespace {

constexpr log::Target kTarget("messaging");

bool finished(const Reminder& r) {
  return r.done || r.cancelled;
}
bool finished(const Scheduled& s) {
  return s.sent || s.cancelled || s.error.has_value();
}

}  // namespace

std::uint64_t next_stamp(std::uint64_t updated, std::uint64_t now) {
  return local_stamp(updated, now);
}

std::vector<ClientEvent> run_due(State& state, const net::Client& api) {
  const std::uint64_t now = now_ms();
  LaterState& later = state.teams.later;
  const std::size_t reminders = later.reminders.size(), scheduled = later.scheduled.size();
  bool changed = false;
  std::vector<ClientEvent> events, sends;

  std::vector<std::string> due;
  for (const auto& [id, r] : later.reminders)
    if (!finished(r) && r.at <= now) due.push_back(id);
  // Looked up by id each time: where the caller lets the sends release the lock, a command may
  // change the list meanwhile.
  for (const auto& id : due) {
    auto found = later.reminders.find(id);
    if (found == later.reminders.end()) continue;
    Reminder& r = found->second;
    r.done = true;
    r.updated = next_stamp(r.updated, now);
    events.push_back({ClientEvent::Reminder{r.conversation, r.message, r.id}});
    rich_send::announce(state, api, later::Item{r});
    changed = true;
  }

  due.clear();
  for (const auto& [id, s] : later.scheduled)
    if (!finished(s) && s.at <= now) due.push_back(id);
  for (const auto& id : due) {
    auto found = later.scheduled.find(id);
    if (found == later.scheduled.end() || finished(found->second)) continue;
    Scheduled item = found->second;
    // In the conversation's turn, never waiting for it: a commit of a sender at work there is
    // answered before anything else goes in. The message stays due and a later round sends it.
    ConversationTurn turn(state, item.conversation);
    if (!turn.take_if_free()) continue;
    if (state.messages.contains(item.conversation, item.id)) {
      item.sent = true;
    } else {
      if (item.device != state.device_id && now < saturating_add<std::uint64_t>(item.at, late_allowance_ms))
        continue;
      // A thread reply quotes its root, while that is still here.
      const bool threaded = item.thread && state.messages.contains(item.conversation, *item.thread);
      auto post = rich_send::make_post(state, item.conversation, item.text, item.id,
                                       threaded ? item.thread : std::nullopt);
      if (threaded) post.thread = item.thread;
      auto sent = rich_send::post_message(state, api, std::move(post));
      if (!sent && sent.error().is_retryable()) {
        log::warn(kTarget, "scheduled message: " + sent.error().to_string());
        continue;
      }
      if (sent) {
        item.sent = true;
        sends.push_back({ClientEvent::Message{item.conversation, std::move(*sent)}});
      } else {
        item.error = sent.error().to_string();
      }
    }
    item.updated = next_stamp(item.updated, now);
    // Cancelled meanwhile: the cancellation stands (what was sent is sent).
    if (auto kept = later.scheduled.find(id); kept != later.scheduled.end() && kept->second.cancelled)
      item.cancelled = true;
    later.scheduled.insert_or_assign(id, item);
    rich_send::announce(state, api, later::Item{item});
    sends.push_back({ClientEvent::Later{}});
    changed = true;
  }

  auto old = [&](const auto& entry) {
    const auto& v = entry.second;
    return finished(v) && (v.updated > now ? 0 : now - v.updated) >= keep_finished_ms;
  };
  std::erase_if(later.reminders, old);
  std::erase_if(later.scheduled, old);

  if (changed || later.reminders.size() != reminders || later.scheduled.size() != scheduled)
    if (auto saved = state.save(); !saved) log::warn(kTarget, "later: save: " + saved.error().to_string());
  events.insert(events.end(), std::make_move_iterator(sends.begin()), std::make_move_iterator(sends.end()));
  return events;
}

}  // namespace zolt_client::inline messaging
