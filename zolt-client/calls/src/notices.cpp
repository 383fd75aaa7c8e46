/*
 * Tells a conversation that this device starts or stops recording a call, and applies such notices
 * from other devices. Sending posts the notice first and changes the call's recorders only
 * afterwards, so a start that could not be sent never shows as a recording. Receiving changes the
 * recorders only for an active call of the same conversation with the sender among its
 * participants. Both paths keep a device in the list at most once, and a repeat yields no events.
 */
#include "zolt_client/calls/notices.hpp"

#include <algorithm>
#include <mutex>

#include "zolt_client/base/log.hpp"
#include "zolt_client/calls/signals.hpp"
#include "zolt_client/calls/table.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client::calls {
namespace {

constexpr log::Target kNoticeTarget("calls");

// Compares whole device identities, so two devices of one account count as separate recorders.
// When the record lies in the table, the caller holds the mutex.
bool records_with(const CallRecord& r, std::string_view device) {
  return std::ranges::any_of(r.recording, [&](const CallRecorder& c) { return c.device == device; });
}

std::string_view state_word(CallState s) {
  switch (s) {
    case CallState::outgoing:
      return "Outgoing";
    case CallState::ringing:
      return "Ringing";
    case CallState::active:
      return "Active";
    case CallState::ended:
      return "Ended";
  }
  return "";
}

}  // namespace

std::expected<std::vector<ClientEvent>, Error> send_recording_notice(const state::ClientHandle& session,
                                                                     std::string_view call_id, bool on) {
  std::lock_guard<FairMutex> lock(session.state->lock);
  State& state = session.state->state;
  const std::string call(call_id);
  auto t = table(state);
  std::string conversation;
  {
    std::lock_guard tl(t->mutex);
    auto it = t->calls.find(call);
    if (it == t->calls.end()) return std::unexpected(Error::not_found());
    // Needed before the turn can be taken; the checks that decide anything wait until the turn is
    // here.
    conversation = it->second.record.conversation;
  }
  // The notice leaves without the lock, in the conversation's turn (a commit at work there is
  // answered before it goes in); the call is read again once the turn is here.
  ReleaseAtNetwork release(state);
  ConversationTurn turn(state, conversation);
  turn.wait();
  {
    std::lock_guard tl(t->mutex);
    auto it = t->calls.find(call);
    if (it == t->calls.end()) return std::unexpected(Error::not_found());
    const CallRecord& r = it->second.record;
    const bool already = records_with(r, state.device_id);
    // A stop asks only whether this device is listed, not whether the call is active, so the state
    // of the call cannot hold a stop back.
    if (!on) {
      if (!already) return std::vector<ClientEvent>{};
    } else {
      if (r.state != CallState::active)
        return std::unexpected(Error::invalid("a call can be recorded once someone has joined"));
      // Tested before the repeat check, so starting again after a participant with too old an app
      // has joined answers the refusal, not an empty list.
      auto blocked = unnotified_participants(r, state.device_id);
      if (!blocked.empty()) return std::unexpected(Error::invalid(recording_blocked_text(blocked)));
      if (already) return std::vector<ClientEvent>{};
    }
    conversation = r.conversation;
  }
  auto group = group_for_call(state, conversation);
  if (!group) return std::unexpected(std::move(group.error()));
  if (!(*group)->active()) return std::unexpected(Error::invalid("you are no longer in this conversation"));
  // send_signal has this guard built in, but the notice goes straight to post_to_conversation, so
  // the guard has to be called here.
  if (auto checked = check_member_keys(state, **group); !checked)
    return std::unexpected(std::move(checked.error()));
  const auto bytes = Payload{Payload::CallRec{1, call, on, now_ms()}}.serialize();
  if (auto posted = post_to_conversation(state, *session.client, **group, bytes); !posted)
    return std::unexpected(std::move(posted.error()));
  CallRecord copy;
  {
    std::lock_guard tl(t->mutex);
    // The post can let go of the state lock, so the call may have ended or left the table since
    // the checks above.
    auto it = t->calls.find(call);
    if (it == t->calls.end()) return std::unexpected(Error::not_found());
    CallRecord& r = it->second.record;
    // Erasing first keeps this device from being listed twice after a start; for a stop it is the
    // whole change.
    std::erase_if(r.recording, [&](const CallRecorder& c) { return c.device == state.device_id; });
    // A call that ended while the notice was on its way gets no new recorder.
    if (on && r.state == CallState::active)
      r.recording.push_back({state.device_id, user_id_or_empty(state.device_id)});
    // Copied under the mutex, so the event can be built after it is released.
    copy = r;
  }
  std::vector<ClientEvent> events;
  events.push_back(system_line(
      state, conversation, on ? "You started recording the call" : "You stopped recording the call", false));
  if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
  events.push_back(ClientEvent{ClientEvent::Call{std::move(copy)}});
  return events;
}

// A sender outside the group, or one from another account that is not in the call, is logged and
// ignored with no events; only a malformed call id is an error.
std::expected<std::vector<ClientEvent>, Error> apply_recording_notice(State& state,
                                                                      std::string_view conversation,
                                                                      const MlsConversation& group,
                                                                      const std::string& sender,
                                                                      std::string_view call_id, bool on) {
  const auto members = group.members();
  if (std::ranges::find(members, sender) == members.end()) {
    log::warn(kNoticeTarget, "recording notice from a device no longer in the conversation: ignored");
    return std::vector<ClientEvent>{};
  }
  if (!is_hex_id(call_id, 32)) return std::unexpected(Error::protocol("bad call id"));
  const auto account = account_of(sender);
  const bool own_account = account && *account == state.my_user_id();
  // Starts as repeat, which stays when the notice changes nothing: a start from a device already
  // listed, or a stop from one that is not.
  enum class Outcome { shown, repeat, other_device } outcome = Outcome::repeat;
  std::optional<CallRecord> copy;
  {
    auto t = table_for(state.device_id);
    std::lock_guard tl(t->mutex);
    auto it = t->calls.find(std::string(call_id));
    // Collected for the log line below, so that an ignored notice shows which condition failed.
    std::string described = "call unknown here";
    bool applies = false;
    if (it != t->calls.end()) {
      const CallRecord& r = it->second.record;
      const bool same = r.conversation == conversation;
      const bool among =
          std::ranges::any_of(r.participants, [&](const CallParticipant& p) { return p.device == sender; });
      described = "call " + std::string(state_word(r.state)) + ", same conversation " +
                  (same ? "true" : "false") + ", " + std::to_string(r.participants.size()) +
                  " participant(s), sender among them " + (among ? "true" : "false");
      applies = same && r.state == CallState::active && among;
    }
    // For example, a start from a participant not yet listed adds it and is shown; the same start
    // again finds it listed, stays a repeat and produces nothing.
    if (applies) {
      CallRecord& r = it->second.record;
      const bool listed = records_with(r, sender);
      if (on && !listed) {
        r.recording.push_back({sender, account.value_or("")});
        outcome = Outcome::shown;
      } else if (!on && listed) {
        std::erase_if(r.recording, [&](const CallRecorder& c) { return c.device == sender; });
        outcome = Outcome::shown;
      }
      if (outcome == Outcome::shown) copy = r;
    } else if (own_account) {
      // Another device of this account may be recording a call that this device is not part of. No
      // record changes then, so only a line saying "a call" is written, without a call event.
      outcome = Outcome::other_device;
    } else {
      log::warn(kNoticeTarget,
                "recording notice for a call this sender is not in: ignored (" + described + ")");
      return std::vector<ClientEvent>{};
    }
  }
  // The table's mutex is free again from here on; the line and events are built from the copy.
  const std::string name = display_name(state, sender);
  const std::string verb = on ? "started" : "stopped";
  log::debug(kNoticeTarget, "recording notice: " + verb + ", " +
                                (outcome == Outcome::shown    ? "shown"
                                 : outcome == Outcome::repeat ? "repeat"
                                                              : "other device of this account"));
  std::vector<ClientEvent> events;
  if (outcome == Outcome::shown) {
    events.push_back(system_line(state, conversation, name + " " + verb + " recording the call", false));
    events.push_back(ClientEvent{ClientEvent::Call{std::move(*copy)}});
  } else if (outcome == Outcome::other_device) {
    events.push_back(system_line(state, conversation, name + " " + verb + " recording a call", false));
  }
  return events;
}

}  // namespace zolt_client::calls
