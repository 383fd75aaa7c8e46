/*
 * Applies call signals received from other devices to this device's call table, and posts signals
 * to a conversation. handle_signal drops senders outside the group, checks the call id and hands
 * the signal to the handler for its kind, which turns it into client events. Handlers change an
 * entry under the table's lock, copy what they need and release it before calling finish_call or
 * get_call, since both take the same lock. A ring creates an entry; the other kinds need one to
 * exist. Replies go into posts_later if the caller gives that list, otherwise they are posted at
 * once.
 */
#include "zolt_client/calls/signals.hpp"

#include <algorithm>

#include "zolt_client/base/log.hpp"
#include "zolt_client/calls/keys.hpp"
#include "zolt_client/calls/table.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client::calls {
namespace {

constexpr log::Target kSignalTarget("calls");

bool has_participant(const CallRecord& r, std::string_view device) {
  return std::ranges::any_of(r.participants, [&](const CallParticipant& p) { return p.device == device; });
}

bool is_recorder(const CallRecord& r, std::string_view device) {
  return std::ranges::any_of(r.recording, [&](const CallRecorder& c) { return c.device == device; });
}

// Dereferences the pid unchecked, so callers must validate it first, as on_ring and on_accept do.
// A sender without a readable account gets an empty account string.
CallParticipant participant_of(const Signal& s, const std::string& sender) {
  return {*s.pid, sender, account_of(sender).value_or(""), s.rec};
}

// For rings that get no table entry, so finish_call cannot write their line. The text matches the
// one finish_call writes for "missed", and the line is loud, so it counts as unread.
ClientEvent missed_line(State& state, std::string_view conversation, bool video) {
  return system_line(state, conversation, "Missed " + std::string(video ? "video call" : "voice call"), true);
}

using SignalEvents = std::expected<std::vector<ClientEvent>, Error>;

// Ends in one of four ways: an error for a malformed ring, no events for a ring from this account
// or a known call, a missed line for a stale ring or while in another call, or a stored ringing
// entry with one call event.
SignalEvents on_ring(State& state, const net::Client& api, std::string_view conversation,
                     MlsConversation& group, const std::string& sender, bool own_account, const Signal& s,
                     std::vector<Payload>* posts_later) {
  if (!s.room || !is_hex_id(*s.room, 64) || !s.pid || !is_hex_id(*s.pid, 32))
    return std::unexpected(Error::protocol("bad ring"));
  if (own_account) return std::vector<ClientEvent>{};
  const std::uint64_t now = now_ms();
  auto conv = state.conversations.find(std::string(conversation));
  const std::string title = conv != state.conversations.end() ? conv->second.title : std::string();
  auto t = table(state);
  {
    std::lock_guard lock(t->mutex);
    // A known id stops here whatever its state, so a repeated ring cannot revive a call that has
    // ended but is not yet purged.
    if (t->calls.contains(s.call)) return std::vector<ClientEvent>{};
  }
  // The first test protects the unsigned subtraction: a timestamp ahead of this clock would wrap
  // to a huge age. An age of exactly kStaleRingMs still rings; one millisecond more does not.
  if (now > s.ts && now - s.ts > kStaleRingMs)
    return std::vector<ClientEvent>{missed_line(state, conversation, s.video)};

  CallEntry entry;
  entry.record.id = s.call;
  entry.record.conversation = std::string(conversation);
  entry.record.title = title;
  entry.record.video = s.video;
  entry.record.group = is_group(group);
  entry.record.state = CallState::ringing;
  entry.record.initiator = sender;
  entry.record.participants.push_back(participant_of(s, sender));
  // Counted from this device's clock at arrival, not from s.ts, so a ring delivered late still
  // gets its full ringing time.
  entry.record.ring_until = now + kRingMs;
  entry.room = *s.room;
  // This device's own id within the call, distinct from the caller's s.pid: 16 random bytes give
  // the 32 hex digits that is_hex_id asks for.
  entry.pid = random_hex(16);

  bool busy = false;
  {
    std::lock_guard lock(t->mutex);
    // Calls that are merely ringing do not count as busy, so two rings can stand side by side.
    busy = in_call(*t);
  }
  if (busy) {
    Signal reply;
    reply.kind = SignalKind::busy;
    reply.call = s.call;
    reply.ts = now;
    reply.video = s.video;
    // A failed busy reply is logged and goes no further; the missed line is returned either way.
    if (posts_later)
      posts_later->push_back(Payload{Payload::Call{1, std::move(reply)}});
    else if (auto sent = send_signal(state, api, group, reply); !sent)
      log::warn(kSignalTarget, "call: busy reply: " + sent.error().to_string());
    return std::vector<ClientEvent>{missed_line(state, conversation, s.video)};
  }
  // The entry is stored after this succeeds, so a failure leaves no ringing call behind.
  if (auto base = epoch_base(group, entry); !base) return std::unexpected(std::move(base.error()));
  // Copied for the event now, because the entry is moved into the table below.
  CallRecord copy = entry.record;
  {
    std::lock_guard lock(t->mutex);
    t->calls.emplace(s.call, std::move(entry));
  }
  return std::vector<ClientEvent>{ClientEvent{ClientEvent::Call{std::move(copy)}}};
}

// While the call rings here, an accept from this account ends it as answered elsewhere, and one
// from another account just adds a participant. Once this device is in the call, an accept makes
// it active.
SignalEvents on_accept(State& state, const net::Client& api, MlsConversation& group,
                       const std::string& sender, bool own_account, const Signal& s,
                       std::vector<Payload>* posts_later) {
  if (!s.pid || !is_hex_id(*s.pid, 32)) return std::unexpected(Error::protocol("bad accept"));
  auto t = table(state);
  std::vector<ClientEvent> events;
  std::optional<CallRecord> changed;
  std::optional<std::string> stop_for;  // the conversation of a recording this device must stop
  std::string stop_name;
  {
    // A unique_lock, because the own-account branch has to unlock before finish_call locks the
    // table again.
    std::unique_lock lock(t->mutex);
    auto it = t->calls.find(s.call);
    if (it == t->calls.end() || it->second.record.state == CallState::ended) return events;
    CallEntry& e = it->second;
    if (e.record.state == CallState::ringing) {
      if (own_account) {
        lock.unlock();
        finish_call(state, s.call, "answered_elsewhere", events);
        return events;
      }
      if (!has_participant(e.record, sender)) e.record.participants.push_back(participant_of(s, sender));
      return events;
    }
    // A repeated accept from the same device adds no second participant and does not run the
    // recording check again.
    if (!has_participant(e.record, sender)) {
      e.record.participants.push_back(participant_of(s, sender));
      // The newcomer cannot show a recording notice, so this device gives up its own recorder
      // entry; entries of other devices stay. The notice and the line wait until the lock is
      // released.
      if (!s.rec && is_recorder(e.record, state.device_id)) {
        std::erase_if(e.record.recording, [&](const CallRecorder& r) { return r.device == state.device_id; });
        stop_for = e.record.conversation;
        stop_name = account_of(sender).value_or(sender);
      }
    }
    // An accept from this account does not connect an outgoing call. Otherwise the first accept
    // sets connected_at and later ones keep it, so the duration runs from the first answer.
    if (!(own_account && e.record.state == CallState::outgoing)) {
      if (e.record.connected_at == 0) e.record.connected_at = now_ms();
      e.record.state = CallState::active;
      e.joined = true;
      changed = e.record;
    }
  }
  if (stop_for) {
    Payload notice{Payload::CallRec{1, s.call, false, now_ms()}};
    if (posts_later) {
      posts_later->push_back(std::move(notice));
    } else if (auto posted = post_to_conversation(state, api, group, notice.serialize()); !posted) {
      log::warn(kSignalTarget, "call: recording stop notice: " + posted.error().to_string());
    }
    events.push_back(
        system_line(state, *stop_for,
                    "Recording stopped: " + stop_name + "'s ZOLT app can't show a recording notice", false));
    // Without a state change there is no copy to send, yet the recorder list did change, so the
    // record is read afresh for the event.
    if (!changed)
      if (auto fresh = get_call(state, s.call))
        events.push_back(ClientEvent{ClientEvent::Call{std::move(*fresh)}});
  }
  if (changed) events.push_back(ClientEvent{ClientEvent::Call{std::move(*changed)}});
  return events;
}

// On the ringing side a refusal counts if it comes from this account; on the calling side it ends
// the call only when the conversation is no group, since others in a group may still answer.
SignalEvents on_decline(State& state, const MlsConversation& group, bool own_account, const Signal& s) {
  std::vector<ClientEvent> events;
  auto record = get_call(state, s.call);
  if (!record) return events;
  if (record->state == CallState::ringing && own_account)
    finish_call(state, s.call, "declined_elsewhere", events);
  else if (record->state == CallState::outgoing && !is_group(group))
    finish_call(state, s.call, "declined", events);
  return events;
}

SignalEvents on_busy(State& state, const MlsConversation& group, const std::string& sender, const Signal& s) {
  std::vector<ClientEvent> events;
  auto t = table(state);
  std::size_t busy = 0;
  bool outgoing = false;
  {
    std::lock_guard lock(t->mutex);
    auto it = t->calls.find(s.call);
    if (it == t->calls.end()) return events;
    auto& list = it->second.busy;
    // Each device is listed once. Counting a repeated reply twice could end the call while another
    // device still rings.
    if (std::ranges::find(list, sender) == list.end()) list.push_back(sender);
    busy = list.size();
    outgoing = it->second.record.state == CallState::outgoing;
  }
  if (!outgoing || is_group(group)) return events;
  const std::string own = state.my_user_id();
  std::size_t others = 0;
  for (const auto& m : group.members())
    if (account_of(m).value_or("") != own) ++others;
  // With Bob on two devices, others is 2: the first busy reply leaves the call outgoing and the
  // second ends it. The test for at least one other member keeps an empty count from matching.
  if (others >= 1 && busy >= others) finish_call(state, s.call, "busy", events);
  return events;
}

SignalEvents on_hangup(State& state, const std::string& sender, const Signal& s) {
  std::vector<ClientEvent> events;
  auto t = table(state);
  bool initiator = false, was_recorder = false, joined = false;
  std::size_t others = 0;
  CallRecord copy;
  {
    std::lock_guard lock(t->mutex);
    auto it = t->calls.find(s.call);
    if (it == t->calls.end()) return events;
    CallEntry& e = it->second;
    initiator = e.record.initiator == sender;
    std::erase_if(e.record.participants, [&](const CallParticipant& p) { return p.device == sender; });
    // Must be read before the sender's recorder entry is erased on the next line.
    was_recorder = is_recorder(e.record, sender);
    std::erase_if(e.record.recording, [&](const CallRecorder& r) { return r.device == sender; });
    others = static_cast<std::size_t>(std::ranges::count_if(
        e.record.participants, [&](const CallParticipant& p) { return p.device != state.device_id; }));
    copy = e.record;
    joined = e.joined;
  }
  const bool live = copy.state == CallState::outgoing || copy.state == CallState::active;
  if (was_recorder && live)
    events.push_back(system_line(state, copy.conversation,
                                 display_name(state, sender) + " stopped recording the call", false));
  // The caller gave up before this device answered, so the call is missed. The comparison is by
  // device, so a hang-up from another device of the caller does not match.
  if (initiator && copy.state == CallState::ringing) {
    finish_call(state, s.call, "missed", events);
  } else if (others == 0 && joined) {
    if (live) finish_call(state, s.call, "hangup", events);
  } else if (live) {
    events.push_back(ClientEvent{ClientEvent::Call{std::move(copy)}});
  }
  return events;
}

}  // namespace

// Upper-case digits are refused, so one id has one spelling and can serve as a table key.
bool is_hex_id(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Refuses if a member's account has a changed key on any of its devices, even one outside this
// group. Members without a readable account or a contact entry are passed over.
std::expected<void, Error> check_member_keys(const State& state, const MlsConversation& group) {
  for (const auto& member : group.member_keys()) {
    auto account = account_of(member.identity);
    if (!account) continue;
    auto it = state.contacts.find(*account);
    if (it == state.contacts.end()) continue;
    if (std::ranges::any_of(it->second.devices,
                            [](const auto& d) { return d.second.changed_to.has_value(); }))
      return std::unexpected(Error::key_changed(*account));
  }
  return {};
}

std::expected<void, Error> send_signal(State& state, const net::Client& api, MlsConversation& group,
                                       const Signal& signal) {
  // Checked before anything is serialized or posted, so a refusal sends nothing.
  if (auto checked = check_member_keys(state, group); !checked) return checked;
  const auto bytes = Payload{Payload::Call{1, signal}}.serialize();
  return post_to_conversation(state, api, group, bytes);
}

std::expected<std::vector<ClientEvent>, Error> handle_signal(State& state, const net::Client& api,
                                                             std::string_view conversation,
                                                             MlsConversation& group,
                                                             const std::string& sender, const Signal& signal,
                                                             std::vector<Payload>* posts_later) {
  const auto members = group.members();
  // Comes before the format checks, so a malformed signal from a non-member gives no events
  // instead of an error.
  if (std::ranges::find(members, sender) == members.end()) {
    log::warn(kSignalTarget, "call signal from a device no longer in the conversation: ignored");
    return std::vector<ClientEvent>{};
  }
  if (!is_hex_id(signal.call, 32)) return std::unexpected(Error::protocol("bad call id"));
  const std::string own = state.my_user_id();
  const auto account = account_of(sender);
  const bool own_account = account && *account == own;
  switch (signal.kind) {
    case SignalKind::ring:
      return on_ring(state, api, conversation, group, sender, own_account, signal, posts_later);
    case SignalKind::accept:
      return on_accept(state, api, group, sender, own_account, signal, posts_later);
    case SignalKind::decline:
      return on_decline(state, group, own_account, signal);
    case SignalKind::busy:
      return on_busy(state, group, sender, signal);
    case SignalKind::hangup:
      return on_hangup(state, sender, signal);
  }
  return std::vector<ClientEvent>{};
}

}  // namespace zolt_client::calls
