/*
 * Carries a call through its life on this device: placing, answering, refusing and ending it,
 * ending rings whose time is up, and handing out the media keys. An operation takes the
 * client-state lock first, then the conversation's turn where it posts a signal, and touches the
 * calls table only in short blocks under the table's mutex. Waiting for the turn or the network
 * lets other work change the call, so it is looked up again afterwards. The table entry is the
 * shared state: start adds it, accept makes it active, finish_call ends it, and epoch_base fills
 * the secrets from which frame_keys derives the keys.
 */
#include "zolt_client/calls/flows.hpp"

#include <algorithm>
#include <mutex>

#include "crypto/crypto.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/calls/keys.hpp"
#include "zolt_client/calls/signals.hpp"
#include "zolt_client/calls/table.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/labels.hpp"

namespace zolt_client::calls {
namespace {

constexpr log::Target kFlowTarget("calls");

using Lock = std::lock_guard<FairMutex>;

// The call while it still rings; the caller holds the table's mutex.
std::expected<CallEntry*, Error> ringing_entry(CallTable& t, const std::string& call) {
  auto it = t.calls.find(call);
  if (it == t.calls.end()) return std::unexpected(Error::not_found());
  if (it->second.record.state != CallState::ringing)
    return std::unexpected(Error::invalid("this call is no longer ringing"));
  // The pointer reaches into the map, so it is good only while the caller keeps the mutex; once
  // that is released, another thread could erase the call and leave it dangling.
  return &it->second;
}

// Undoes the early insertion in start when the token or the ring fails, so that in_call no longer
// counts the call. It locks the table's mutex itself, which is not recursive, so the caller must
// not hold it.
void remove_call(State& state, const std::string& call) {
  auto t = table(state);
  std::lock_guard lock(t->mutex);
  t->calls.erase(call);
}

// The record and keys of the call as it stands now, for a `Join`.
std::expected<Join, Error> joined(State& state, const std::string& call, net::CallToken token,
                                  const MlsConversation* group) {
  // Record and keys are read under one hold of the mutex, so both describe the same participants.
  auto t = table(state);
  std::lock_guard lock(t->mutex);
  auto it = t->calls.find(call);
  if (it == t->calls.end()) return std::unexpected(Error::not_found());
  // With a group, the secret of its current epoch is added to the entry first. start passes none,
  // because it stored a secret before the entry went into the table.
  if (group)
    if (auto base = epoch_base(*group, it->second); !base) return std::unexpected(std::move(base.error()));
  // The empty list asks for no extra ids; frame_keys still adds this device's own id and those of
  // the record's participants.
  auto keys = frame_keys(it->second, {});
  if (!keys) return std::unexpected(std::move(keys.error()));
  return Join{it->second.record, std::move(token.url), std::move(token.token), it->second.pid,
              std::move(*keys)};
}

// The exporter mixes in a label and the call id, so two calls of one conversation get different
// rooms, and its 32 bytes become the 64 hex digits kept in the entry. The output also depends on
// the group's epoch: the same call id would give another name after a commit, which is why the
// ring has to carry the room.
std::expected<std::string, Error> room_name(const MlsConversation& group, const std::string& call) {
  auto id = zolt_proto::hex_decode(call);
  if (!id) return std::unexpected(Error::invalid("bad call id"));
  auto secret = group.export_secret(zolt_proto::labels::kCallRoom, *id, 32);
  if (!secret) return std::unexpected(Error::from_core_text(std::move(secret.error())));
  return zolt_proto::hex_encode(*secret);
}

// This device's entry in the participants list.
CallParticipant me(const State& state, const std::string& pid) {
  return {pid, state.device_id, user_id_or_empty(state.device_id), true};
}

}  // namespace

// The entry goes into the table as outgoing before the token is requested, so another start or
// accept during that wait is refused by in_call. A failed token or ring takes it out again. The
// ring is posted only with the token in hand, so nobody is rung for a room this device was not let
// into.
std::expected<Join, Error> start(const state::ClientHandle& session, std::string_view conversation,
                                 bool video) {
  Lock lock(session.state->lock);
  State& state = session.state->state;
  const net::Client& api = *session.client;
  // The ring leaves without the lock, in the conversation's turn: a commit of a sender at work there
  // is answered before it goes in. Everything is read once the turn is here.
  ReleaseAtNetwork release(state);
  ConversationTurn turn(state, std::string(conversation));
  turn.wait();
  auto conv = state.conversations.find(std::string(conversation));
  if (conv == state.conversations.end()) return std::unexpected(Error::not_found());
  if (!conv->second.active) return std::unexpected(Error::invalid("you are no longer in this conversation"));
  auto group = group_for_call(state, conversation);
  if (!group) return std::unexpected(std::move(group.error()));
  auto t = table(state);
  {
    // The insertion comes in a later block, but nothing in between waits for the network, so the
    // state lock keeps a second start from passing this check meanwhile.
    std::lock_guard tl(t->mutex);
    if (in_call(*t)) return std::unexpected(Error::invalid("you are already in a call"));
  }
  // Sixteen random bytes, written as 32 hex digits, the length apply_recording_notice demands of a
  // call id.
  const std::string call = random_hex(16);
  auto room = room_name(**group, call);
  if (!room) return std::unexpected(std::move(room.error()));
  const std::string pid = random_hex(16);
  // One clock reading serves both ring_until and the ring's ts, so the wait for the token counts
  // against the ringing time. A call started at 1'000'000 runs out at 1'045'000, even if its ring
  // leaves at 1'003'000.
  const std::uint64_t started = now_ms();

  CallEntry entry;
  entry.record.id = call;
  entry.record.conversation = std::string(conversation);
  entry.record.title = conv->second.title;
  entry.record.video = video;
  entry.record.group = is_group(**group);
  entry.record.state = CallState::outgoing;
  entry.record.initiator = state.device_id;
  entry.record.participants.push_back(me(state, pid));
  entry.record.ring_until = started + kRingMs;
  entry.room = *room;
  entry.pid = pid;
  // Done while the entry is still local, so a failure leaves nothing in the table to remove.
  if (auto base = epoch_base(**group, entry); !base) return std::unexpected(std::move(base.error()));
  {
    std::lock_guard tl(t->mutex);
    t->calls.emplace(call, std::move(entry));
  }
  bool released = false;
  auto token = network_wait(state, released, [&] { return net::call_token(api, *room, pid, true); });
  if (!token) {
    remove_call(state, call);
    return std::unexpected(std::move(token.error()));
  }
  // A commit of another member taken in meanwhile stays: the ring goes into the group as it is now.
  if (released)
    if (auto again = (*group)->reload(); !again) {
      remove_call(state, call);
      return std::unexpected(Error::from_core_text(std::move(again.error())));
    }
  Signal ring;
  ring.kind = SignalKind::ring;
  ring.call = call;
  ring.ts = started;
  ring.video = video;
  ring.room = *room;
  ring.pid = pid;
  ring.rec = true;
  if (auto sent = send_signal(state, api, **group, ring); !sent) {
    remove_call(state, call);
    return std::unexpected(std::move(sent.error()));
  }
  if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
  // The record is copied only now, so a change made to the call while the ring was being sent is
  // part of the answer.
  return joined(state, call, std::move(*token), nullptr);
}

// The call has to be ringing at three points: on entry, once the turn has come, and after the
// token arrived. The last check and the change to active share one hold of the mutex, so a
// cancellation that came in during a wait is not overwritten.
std::expected<Join, Error> accept(const state::ClientHandle& session, std::string_view call_id) {
  Lock lock(session.state->lock);
  State& state = session.state->state;
  const net::Client& api = *session.client;
  const std::string call(call_id);
  auto t = table(state);
  std::string conversation, room, pid;
  // Copies out what the later steps need, so they can work without the mutex. The first run
  // supplies the conversation whose turn is taken; the second repeats the checks after that wait.
  const auto ringing = [&]() -> std::expected<void, Error> {
    std::lock_guard tl(t->mutex);
    if (in_call(*t)) return std::unexpected(Error::invalid("you are already in a call"));
    auto e = ringing_entry(*t, call);
    if (!e) return std::unexpected(std::move(e.error()));
    conversation = (*e)->record.conversation;
    room = (*e)->room;
    pid = (*e)->pid;
    return {};
  };
  if (auto still = ringing(); !still) return std::unexpected(std::move(still.error()));
  // The answer leaves without the lock, in the conversation's turn (a commit at work there is
  // answered first); the call is looked at again once the turn is here, and after each wait.
  ReleaseAtNetwork release(state);
  ConversationTurn turn(state, conversation);
  turn.wait();
  if (auto still = ringing(); !still) return std::unexpected(std::move(still.error()));
  auto token = network_wait(state, [&] { return net::call_token(api, room, pid, false); });
  if (!token) return std::unexpected(std::move(token.error()));
  {
    std::lock_guard tl(t->mutex);
    // Another call may have become outgoing or active during the token request, and this device
    // takes part in one at a time.
    if (in_call(*t)) return std::unexpected(Error::invalid("you are already in a call"));
    auto ringing_now = ringing_entry(*t, call);
    if (!ringing_now) return std::unexpected(std::move(ringing_now.error()));
    CallEntry& e = **ringing_now;
    e.record.state = CallState::active;
    // This flag lets keys end the call later, when the last other participant has left the group.
    e.joined = true;
    e.record.connected_at = now_ms();
    e.record.participants.push_back(me(state, pid));
  }
  auto group = group_for_call(state, conversation);
  if (!group) return std::unexpected(std::move(group.error()));
  Signal accepted;
  accepted.kind = SignalKind::accept;
  accepted.call = call;
  accepted.ts = now_ms();
  accepted.pid = pid;
  accepted.rec = true;
  if (auto sent = send_signal(state, api, **group, accepted); !sent)
    return std::unexpected(std::move(sent.error()));
  if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
  // The group is passed because the entry may hold no secret for its epoch yet, and frame_keys
  // refuses an entry without any.
  return joined(state, call, std::move(*token), group->get());
}

// An unknown or ended call answers no events instead of an error, so a second hangup changes
// nothing. Signals that cannot be sent are only logged and the call ends here all the same; past
// that point, only a failed save is reported.
std::expected<std::vector<ClientEvent>, Error> hangup(const state::ClientHandle& session,
                                                      std::string_view call_id) {
  Lock lock(session.state->lock);
  State& state = session.state->state;
  const net::Client& api = *session.client;
  const std::string call(call_id);
  std::vector<ClientEvent> events;
  auto t = table(state);
  std::string reason, conversation;
  bool video = false, was_recording = false;
  {
    std::lock_guard tl(t->mutex);
    auto it = t->calls.find(call);
    if (it == t->calls.end() || it->second.record.state == CallState::ended) return events;
    conversation = it->second.record.conversation;
  }
  // The stop notice and the hang-up leave without the lock, in the conversation's turn (a commit at
  // work there is answered first); the call is read again once the turn is here.
  ReleaseAtNetwork release(state);
  ConversationTurn turn(state, conversation);
  turn.wait();
  {
    std::lock_guard tl(t->mutex);
    auto it = t->calls.find(call);
    if (it == t->calls.end() || it->second.record.state == CallState::ended) return events;
    CallEntry& e = it->second;
    // Chosen before finish_call overwrites the state: an outgoing call that nobody accepted is
    // "cancelled", anything else still going is "hangup".
    reason = e.record.state == CallState::outgoing ? "cancelled" : "hangup";
    was_recording = std::ranges::any_of(e.record.recording,
                                        [&](const CallRecorder& r) { return r.device == state.device_id; });
    // This device leaves the recorders here, so the ended record does not show it as still
    // recording.
    std::erase_if(e.record.recording, [&](const CallRecorder& r) { return r.device == state.device_id; });
    conversation = e.record.conversation;
    video = e.record.video;
  }
  if (was_recording)
    events.push_back(system_line(state, conversation, "You stopped recording the call", false));
  auto group = group_for_call(state, conversation);
  // Without a usable group there is nobody to tell; the call still ends locally below.
  if (group && (*group)->active()) {
    // The stop notice has to precede the hang-up: apply_recording_notice changes a call only while
    // it is active with the sender among its participants, and a hang-up handled first can put an
    // end to that.
    if (was_recording) {
      // The stop notice passes the same key guard as every other call payload.
      auto posted = check_member_keys(state, **group);
      if (posted) {
        const auto bytes = Payload{Payload::CallRec{1, call, false, now_ms()}}.serialize();
        posted = post_to_conversation(state, api, **group, bytes);
      }
      if (!posted) log::warn(kFlowTarget, "call: recording stop notice: " + posted.error().to_string());
    }
    Signal bye;
    bye.kind = SignalKind::hangup;
    bye.call = call;
    bye.ts = now_ms();
    bye.video = video;
    if (auto sent = send_signal(state, api, **group, bye); !sent)
      log::warn(kFlowTarget, "call: hangup signal: " + sent.error().to_string());
  }
  // If the call was ended from elsewhere during the sends, this adds nothing, so there is no
  // second summary line.
  finish_call(state, call, reason, events);
  if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
  return events;
}

// Unlike hangup, a refusal that cannot be sent is returned as an error before finish_call runs.
// The call then goes on ringing here and can be declined again, or runs out in tick_locked.
std::expected<std::vector<ClientEvent>, Error> decline(const state::ClientHandle& session,
                                                       std::string_view call_id) {
  Lock lock(session.state->lock);
  State& state = session.state->state;
  const std::string call(call_id);
  std::string conversation;
  bool video = false;
  const auto ringing = [&]() -> std::expected<void, Error> {
    auto t = table(state);
    std::lock_guard tl(t->mutex);
    auto e = ringing_entry(*t, call);
    if (!e) return std::unexpected(std::move(e.error()));
    conversation = (*e)->record.conversation;
    video = (*e)->record.video;
    return {};
  };
  if (auto still = ringing(); !still) return std::unexpected(std::move(still.error()));
  // The refusal leaves without the lock, in the conversation's turn (a commit at work there is
  // answered first); the call is looked at again once the turn is here.
  ReleaseAtNetwork release(state);
  ConversationTurn turn(state, conversation);
  turn.wait();
  if (auto still = ringing(); !still) return std::unexpected(std::move(still.error()));
  auto group = group_for_call(state, conversation);
  if (!group) return std::unexpected(std::move(group.error()));
  Signal no;
  no.kind = SignalKind::decline;
  no.call = call;
  no.ts = now_ms();
  no.video = video;
  if (auto sent = send_signal(state, *session.client, **group, no); !sent)
    return std::unexpected(std::move(sent.error()));
  std::vector<ClientEvent> events;
  finish_call(state, call, "declined", events);
  if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
  return events;
}

// The caller holds the client-state lock. An incoming ring that ran out ends without a signal,
// while an outgoing call first sends the hang-up that expire_rings prepared.
std::vector<ClientEvent> tick_locked(State& state, const net::Client& api) {
  std::vector<ClientEvent> events;
  // expire_rings leaves the states unchanged, so a call skipped below is found again on the next
  // pass.
  for (auto& expired : expire_rings(state)) {
    auto record = get_call(state, expired.call);
    if (expired.hangup && record) {
      // In the conversation's turn, never waiting for it: a commit of a sender at work there is
      // answered before the hang-up goes in. The call stays as it is and a later pass ends it.
      ConversationTurn turn(state, record->conversation);
      if (!turn.take_if_free()) continue;
      if (auto group = group_for_call(state, record->conversation)) {
        // A hang-up that fails is logged and the call ends anyway; otherwise each pass would try
        // to send it again.
        if (auto sent = send_signal(state, api, **group, *expired.hangup); !sent)
          log::warn(kFlowTarget, "call: timeout hangup: " + sent.error().to_string());
      }
    }
    finish_call(state, expired.call, expired.reason, events);
  }
  // A pass that ended nothing has no new line to keep, so it skips the save.
  if (!events.empty())
    if (auto saved = state.save(); !saved)
      log::warn(kFlowTarget, "calls: save: " + saved.error().to_string());
  return events;
}

std::vector<ClientEvent> tick(const state::ClientHandle& session) {
  Lock lock(session.state->lock);
  // A hangup for a ring that ran out leaves without the lock: nothing is held across it.
  ReleaseAtNetwork release(session.state->state);
  return tick_locked(session.state->state, *session.client);
}

// Hands out copies, so the caller needs no lock to read them. The order is that of a hash map and
// may differ between calls; ended calls are included until expire_rings drops them.
std::vector<CallRecord> list(const state::ClientHandle& session) {
  Lock lock(session.state->lock);
  auto t = table(session.state->state);
  std::lock_guard tl(t->mutex);
  std::vector<CallRecord> out;
  out.reserve(t->calls.size());
  for (const auto& [id, e] : t->calls) out.push_back(e.record);
  return out;
}

// An id the table does not hold counts as not live, which covers calls from before a restart.
bool is_live(const state::ClientHandle& session, std::string_view call) {
  Lock lock(session.state->lock);
  auto record = get_call(session.state->state, call);
  return record && record->state != CallState::ended;
}

// Besides deriving keys, this brings the entry in line with the group's present members, and it
// can end the call on the way. It posts nothing, so it takes no turn.
std::expected<CallKeys, Error> keys(const state::ClientHandle& session, std::string_view call_id,
                                    const std::vector<std::string>& pids) {
  Lock lock(session.state->lock);
  State& state = session.state->state;
  const std::string call(call_id);
  auto t = table(state);
  std::string conversation;
  {
    std::lock_guard tl(t->mutex);
    auto it = t->calls.find(call);
    if (it == t->calls.end()) return std::unexpected(Error::not_found());
    if (it->second.record.state == CallState::ended)
      return std::unexpected(Error::invalid("the call has ended"));
    conversation = it->second.record.conversation;
  }
  auto group = group_for_call(state, conversation);
  // Once this device is out of the group no further epoch secret can be had, so the call ends as
  // "removed". The events are discarded; the caller learns of the end from the error.
  if (!group || !(*group)->active()) {
    std::vector<ClientEvent> dropped;
    finish_call(state, call, "removed", dropped);
    (void)state.save();
    return std::unexpected(Error::invalid("you are no longer in this conversation"));
  }
  const auto members = (*group)->members();
  // This device counts as kept even when the member list lacks it, so the pruning below cannot
  // remove its own entry.
  auto kept = [&](const std::string& device) {
    return device == state.device_id || std::ranges::find(members, device) != members.end();
  };
  {
    std::unique_lock tl(t->mutex);
    auto it = t->calls.find(call);
    if (it == t->calls.end()) return std::unexpected(Error::not_found());
    CallEntry& e = it->second;
    // After a commit this adds the new epoch's secret, so the keys returned below include it; an
    // epoch already held is left as it is.
    if (auto base = epoch_base(**group, e); !base) return std::unexpected(std::move(base.error()));
    const auto dropped =
        std::erase_if(e.record.participants, [&](const CallParticipant& p) { return !kept(p.device); });
    std::erase_if(e.record.recording, [&](const CallRecorder& r) { return !kept(r.device); });
    const bool alone = std::ranges::none_of(
        e.record.participants, [&](const CallParticipant& p) { return p.device != state.device_id; });
    const bool live = e.record.state == CallState::outgoing || e.record.state == CallState::active;
    // Being alone is not enough, since an outgoing call has only this device until somebody
    // accepts. With this device and one other, removing the other from the group gives dropped = 1
    // and alone = true, and a joined call ends; with dropped = 0 it goes on.
    if (dropped > 0 && alone && e.joined && live) {
      // The mutex must be free before finish_call and the save, which may not run under it. The
      // reference e is not used after this point.
      tl.unlock();
      std::vector<ClientEvent> ended;
      finish_call(state, call, "hangup", ended);
      (void)state.save();
      return std::unexpected(Error::invalid("the call has ended"));
    }
    // Still under the mutex, because e refers into the table.
    return frame_keys(e, pids);
  }
}

}  // namespace zolt_client::calls
