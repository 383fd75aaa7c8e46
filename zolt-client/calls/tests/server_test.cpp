// Calls between devices of two and three accounts through the loopback test server: signals and
// notices dispatched by the messaging layer as a sync round applies them, the program clock set by
// the test so that no test waits out a ring.

#include <gtest/gtest.h>

#include <jsonrec/generic.hpp>

#include "../../messaging/tests/harness.hpp"
#include "zolt_client/calls/flows.hpp"
#include "zolt_client/calls/notices.hpp"
#include "zolt_client/calls/signals.hpp"
#include "zolt_client/calls/table.hpp"
#include "zolt_client/messaging/forget.hpp"
#include "zolt_client/send/start.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_proto/clock.hpp"
#include "zolt_proto/encoding.hpp"

namespace messaging_test {
namespace {

namespace zc = zolt_client;
namespace calls = zolt_client::calls;
using zc::CallRecord;
using zc::CallState;
using zc::ClientEvent;
using zc::Signal;
using zc::SignalKind;

// Keeps the order of the events, so a test can check both how many call updates a step produced
// and what each one said.
std::vector<CallRecord> call_events(const std::vector<ClientEvent>& events) {
  std::vector<CallRecord> out;
  for (const auto& e : events)
    if (const auto* c = std::get_if<ClientEvent::Call>(&e.value)) out.push_back(c->call);
  return out;
}

// Ordinary messages have no system text and are left out, so the tests compare just the lines
// written by the program itself.
std::vector<std::string> line_texts(const std::vector<ClientEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (const auto* m = std::get_if<ClientEvent::Message>(&e.value))
      if (m->message->system) out.push_back(*m->message->system);
  return out;
}

// The claims of a conference token (its middle part, base64url).
nlohmann::json token_claims(const std::string& token) {
  // The token has three parts separated by dots; this cuts out what lies between the first and the
  // second. The signature is not checked.
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  std::string part = token.substr(first + 1, second - first - 1);
  // Base64url differs from plain base64 in two characters and in its missing padding. Both are
  // restored before decoding: a part of 6 characters gets "==" to reach 8.
  for (char& c : part) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (part.size() % 4) part += '=';
  auto bytes = zolt_proto::b64_decode(part);
  if (!bytes) return nullptr;
  // The last argument turns off exceptions, so bad JSON gives a discarded value and the caller's
  // is_object check fails instead of the test aborting.
  return nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
}

// A sorted map makes the comparison independent of the order in which each side lists its keys.
// The index is part of the key, so two keys of one pid at different indexes both count.
std::map<std::string, std::string> keys_by_pid(const zc::CallKeys& keys) {
  std::map<std::string, std::string> out;
  for (const auto& k : keys.keys) out[k.pid + "/" + std::to_string(k.index)] = k.key;
  return out;
}

// Alice's laptop, Bob's desk and Carol's computer; Alice and Bob share "Plans".
class Calls : public Messaging {
 protected:
  void SetUp() override {
    Messaging::SetUp();
    // A fatal assertion inside a called function returns from that function alone, so the setup
    // has to look for it and stop by itself.
    if (HasFatalFailure()) return;
    alice = account("alice");
    bob = account("bob");
    carol = account("carol");
    laptop = enroll(alice, "laptop");
    desk = enroll(bob, "desk");
    pc = enroll(carol, "pc");
    if (HasFatalFailure()) return;
    // Syncs the desk as well, so both devices hold the conversation before a test begins.
    plans = converse(laptop, {user(bob)}, "Plans", {&desk});
  }

  // Starts a conversation from the owner's device and syncs the others so that they join it. It
  // returns a value, so it cannot use the ASSERT macros; on failure it records an error and
  // returns an empty id.
  std::string converse(Device& owner, const std::vector<std::string>& accounts, const char* title,
                       const std::vector<Device*>& others) {
    auto started = zc::start_conversation(owner.state(), owner.client(), zc::Announcer{}, accounts, title,
                                          std::nullopt, std::nullopt);
    EXPECT_TRUE(started) << started.error().to_string();
    if (!started) return {};
    for (Device* d : others) {
      Synced got = sync(*d);
      // The streamed text is evaluated only when the check fails, so front() is not called on an
      // empty list.
      EXPECT_TRUE(got.errors.empty()) << got.errors.front();
    }
    return started->id;
  }

  // Alice calls Bob, who answers; both sides synced.
  calls::Join answered_call(calls::Join* bobs = nullptr) {
    // The order matters: the desk must sync the ring before it can answer, and the laptop must
    // sync the answer before its call is active. The returned Join dates from the placing, so its
    // record still says outgoing; tests take the id from it.
    auto placed = calls::start(laptop.handle, plans, false);
    EXPECT_TRUE(placed) << placed.error().to_string();
    if (!placed) return {};
    Synced rang = sync(desk);
    EXPECT_TRUE(rang.errors.empty());
    auto answer = calls::accept(desk.handle, placed->call.id);
    EXPECT_TRUE(answer) << answer.error().to_string();
    if (answer && bobs) *bobs = *answer;
    Synced took = sync(laptop);
    EXPECT_TRUE(took.errors.empty());
    return *placed;
  }

  std::string alice, bob, carol, plans;
  Device laptop, desk, pc;
  // Starts at the real time and moves only when a test advances it. That is why tests can compare
  // timestamps such as ring_until for exact equality.
  zolt_proto::FixedClock clock{static_cast<std::int64_t>(zolt_proto::unix_now_ms())};
};

// Follows one call from ring to hang-up on both devices, checking that they agree on room, keys
// and duration.
TEST_F(Calls, RingAnswerSameKeysHangUp) {
  auto placed = calls::start(laptop.handle, plans, false);
  ASSERT_TRUE(placed) << placed.error().to_string();
  // A snapshot from the moment of placing; later changes in the laptop's table do not show in it.
  const CallRecord& out = placed->call;
  EXPECT_EQ(out.state, CallState::outgoing);
  EXPECT_TRUE(calls::is_hex_id(out.id, 32));
  EXPECT_TRUE(calls::is_hex_id(placed->pid, 32));
  EXPECT_EQ(out.connected_at, 0u);
  EXPECT_EQ(out.reason, std::nullopt);
  EXPECT_EQ(out.title, "Plans");
  ASSERT_EQ(out.participants.size(), 1u);
  // The caller is the sole participant until someone answers. The last field says that its app can
  // show a recording notice.
  EXPECT_EQ(out.participants[0], (zc::CallParticipant{placed->pid, laptop.id(), user(alice), true}));
  const auto alice_claims = token_claims(placed->token);
  ASSERT_TRUE(alice_claims.is_object()) << placed->token;
  EXPECT_EQ(alice_claims["sub"], placed->pid);
  // The caller's token may create the room, while the token of the one who answers, checked
  // further down, may not.
  EXPECT_EQ(alice_claims["video"]["roomCreate"], true);
  const std::string room = alice_claims["video"]["room"];
  EXPECT_TRUE(calls::is_hex_id(room, 64));
  EXPECT_EQ(placed->url, "ws://127.0.0.1:7880");

  Synced rang = sync(desk);
  ASSERT_TRUE(rang.errors.empty()) << rang.errors.front();
  auto ringing = call_events(rang.events);
  ASSERT_EQ(ringing.size(), 1u) << zc::events_json(rang.events);
  EXPECT_EQ(ringing[0].id, out.id);
  EXPECT_EQ(ringing[0].state, CallState::ringing);
  EXPECT_EQ(ringing[0].initiator, laptop.id());
  // The desk counts the ringing time from its own arrival time, and the clock has not moved since
  // the sync.
  EXPECT_EQ(ringing[0].ring_until, zc::now_ms() + calls::kRingMs);
  EXPECT_EQ(calls::list(desk.handle), ringing);

  clock.advance_ms(2'000);
  auto answer = calls::accept(desk.handle, out.id);
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->call.state, CallState::active);
  EXPECT_EQ(answer->call.participants.size(), 2u);
  const auto bob_claims = token_claims(answer->token);
  // The room id reached Bob in the ring, so both tokens must name the same room.
  EXPECT_EQ(bob_claims["video"]["room"], room);
  EXPECT_EQ(bob_claims["sub"], answer->pid);
  EXPECT_EQ(bob_claims["video"]["roomCreate"], false);

  Synced took = sync(laptop);
  ASSERT_TRUE(took.errors.empty()) << took.errors.front();
  auto active = call_events(took.events);
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].state, CallState::active);
  // The laptop sets this when it applies the accept. The clock has stood still since Bob answered,
  // so both sides measure the same duration later.
  EXPECT_EQ(active[0].connected_at, zc::now_ms());

  auto alice_keys = calls::keys(laptop.handle, out.id, {});
  auto bob_keys = calls::keys(desk.handle, out.id, {});
  ASSERT_TRUE(alice_keys && bob_keys);
  // Each side works out the keys on its own; equal maps mean that each can decrypt the other.
  // There is one key for each of the two participants.
  EXPECT_EQ(keys_by_pid(*alice_keys), keys_by_pid(*bob_keys));
  EXPECT_EQ(keys_by_pid(*alice_keys).size(), 2u);
  EXPECT_EQ(alice_keys->verify, bob_keys->verify);
  EXPECT_EQ(alice_keys->epoch, bob_keys->epoch);
  EXPECT_EQ(alice_keys->send_index, bob_keys->send_index);

  // 65,000 ms is one full minute and 5 seconds, so the line must read "1m 05s", with the seconds
  // padded to two digits.
  clock.advance_ms(65'000);
  auto ended = calls::hangup(laptop.handle, out.id);
  ASSERT_TRUE(ended) << ended.error().to_string();
  EXPECT_EQ(line_texts(*ended), std::vector<std::string>{"Voice call \u00b7 1m 05s"});
  ASSERT_EQ(call_events(*ended).size(), 1u);
  EXPECT_EQ(call_events(*ended)[0].reason, std::optional<std::string>("hangup"));
  Synced bye = sync(desk);
  ASSERT_TRUE(bye.errors.empty()) << bye.errors.front();
  // With Alice gone no other participant is left, so the desk ends the call itself and writes its
  // own line from its own connected_at.
  EXPECT_EQ(line_texts(bye.events), std::vector<std::string>{"Voice call \u00b7 1m 05s"});
  ASSERT_EQ(call_events(bye.events).size(), 1u);
  EXPECT_EQ(call_events(bye.events)[0].state, CallState::ended);
  // The lines stay in both conversations, and a second hang-up does nothing.
  EXPECT_EQ(desk.state().messages.list(plans).back().system,
            std::optional<std::string>("Voice call \u00b7 1m 05s"));
  EXPECT_EQ(calls::hangup(laptop.handle, out.id), (std::vector<ClientEvent>{}));
  // Nothing further waits for the desk, so the second hang-up sent no signal.
  EXPECT_EQ(waiting(*server, desk), 0u);
}

// In a conversation of two accounts one refusal ends the call on both sides, each writing the same
// line. The video flag set here is what makes the line say "Video call".
TEST_F(Calls, DeclinedCall) {
  auto placed = calls::start(laptop.handle, plans, true);
  ASSERT_TRUE(placed);
  ASSERT_TRUE(sync(desk).errors.empty());
  auto no = calls::decline(desk.handle, placed->call.id);
  ASSERT_TRUE(no) << no.error().to_string();
  EXPECT_EQ(line_texts(*no), std::vector<std::string>{"Video call declined"});
  ASSERT_EQ(call_events(*no).size(), 1u);
  EXPECT_EQ(call_events(*no)[0].reason, std::optional<std::string>("declined"));
  // The call is still in the table but has ended, which is a different error from the unknown id
  // checked next.
  EXPECT_EQ(calls::decline(desk.handle, placed->call.id).error().to_string(),
            "this call is no longer ringing");
  // The id has the right shape, so it is the lookup that fails and not the format check.
  EXPECT_EQ(calls::decline(desk.handle, std::string(32, '0')).error().to_string(), "not found");
  Synced heard = sync(laptop);
  EXPECT_EQ(line_texts(heard.events), std::vector<std::string>{"Video call declined"});
  ASSERT_EQ(call_events(heard.events).size(), 1u);
  EXPECT_EQ(call_events(heard.events)[0].reason, std::optional<std::string>("declined"));
}

// Bob's own outgoing call to Carol, though unanswered, already makes him busy for Alice's ring.
TEST_F(Calls, BusyWhileInAnotherCall) {
  const std::string other = converse(desk, {user(carol)}, "Other", {&pc});
  auto bobs_call = calls::start(desk.handle, other, false);
  ASSERT_TRUE(bobs_call) << bobs_call.error().to_string();
  auto placed = calls::start(laptop.handle, plans, false);
  ASSERT_TRUE(placed);
  Synced rang = sync(desk);
  ASSERT_TRUE(rang.errors.empty()) << rang.errors.front();
  // A ring refused as busy leaves a missed line, but no call event and no table entry.
  EXPECT_EQ(line_texts(rang.events), std::vector<std::string>{"Missed voice call"});
  EXPECT_TRUE(call_events(rang.events).empty());
  EXPECT_FALSE(calls::get_call(desk.state(), placed->call.id));
  // The missed line is loud, so it raises the unread count.
  EXPECT_EQ(desk.state().conversations.at(plans).unread, 1u);
  // The desk is the one other device in this conversation, so its single busy reply is enough to
  // end the call.
  Synced heard = sync(laptop);
  EXPECT_EQ(line_texts(heard.events), std::vector<std::string>{"Voice call: busy"});
  EXPECT_EQ(calls::get_call(laptop.state(), placed->call.id)->reason, std::optional<std::string>("busy"));
  // Placing while in a call is refused; a call that only rings does not stop one.
  EXPECT_EQ(calls::start(desk.handle, plans, false).error().to_string(), "you are already in a call");
}

// Both devices ring until the same moment because the clock stands still between placing and
// syncing. One millisecond before it neither tick does anything; at it both calls expire.
TEST_F(Calls, RingTimesOut) {
  auto placed = calls::start(laptop.handle, plans, false);
  ASSERT_TRUE(placed);
  ASSERT_TRUE(sync(desk).errors.empty());
  clock.advance_ms(static_cast<std::int64_t>(calls::kRingMs) - 1);
  EXPECT_TRUE(calls::tick(laptop.handle).empty());
  EXPECT_TRUE(calls::tick(desk.handle).empty());
  clock.advance_ms(1);
  // The caller's tick also sends a hang-up, which then waits for the desk while the desk times out
  // by itself.
  auto caller = calls::tick(laptop.handle);
  EXPECT_EQ(line_texts(caller), std::vector<std::string>{"Voice call: no answer"});
  EXPECT_EQ(call_events(caller).at(0).reason, std::optional<std::string>("no_answer"));
  auto callee = calls::tick(desk.handle);
  EXPECT_EQ(line_texts(callee), std::vector<std::string>{"Missed voice call"});
  EXPECT_EQ(call_events(callee).at(0).reason, std::optional<std::string>("missed"));
  // The caller's hang-up reaches a call already ended here: nothing more.
  EXPECT_EQ(waiting(*server, desk), 1u);
  Synced late = sync(desk);
  EXPECT_TRUE(late.errors.empty());
  // The desk had already ended the call as missed, so the late hang-up must add neither a second
  // line nor another event.
  EXPECT_TRUE(late.events.empty()) << zc::events_json(late.events);
  EXPECT_EQ(calls::accept(desk.handle, placed->call.id).error().to_string(),
            "this call is no longer ringing");
}

TEST_F(Calls, MemberLeavingEndsTheCallOnTheKeyPoll) {
  auto call = answered_call();
  ASSERT_FALSE(call.call.id.empty());
  // Bob leaves the conversation without hanging up, so the laptop gets no hang-up signal from him.
  auto left = zc::forget_conversation(desk.state(), desk.client(), plans);
  ASSERT_TRUE(left) << left.error().to_string();
  Synced seen = sync(laptop);
  ASSERT_TRUE(seen.errors.empty()) << seen.errors.front();
  // The poll both ends the call and reports it as ended, so it fails on this first try and changes
  // the stored record.
  auto polled = calls::keys(laptop.handle, call.call.id, {});
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().to_string(), "the call has ended");
  EXPECT_EQ(calls::get_call(laptop.state(), call.call.id)->reason, std::optional<std::string>("hangup"));
  // The call did connect, so it gets a duration line even though the clock has not moved: "0s",
  // not one of the lines for unanswered calls.
  EXPECT_EQ(laptop.state().messages.list(plans).back().system,
            std::optional<std::string>("Voice call \u00b7 0s"));
  EXPECT_EQ(calls::keys(laptop.handle, call.call.id, {}).error().to_string(), "the call has ended");
}

TEST_F(Calls, KeyChangeRefusesTheCall) {
  // Marks Bob's device as having a new key that was not accepted, which is what check_member_keys
  // looks for. The at() calls throw if the contact or device is not there, so a changed setup
  // fails here and not silently.
  laptop.state().contacts.at(user(bob)).devices.at(desk.id()).changed_to = "AAAA";
  auto placed = calls::start(laptop.handle, plans, false);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().to_string(),
            user(bob) + "'s keys changed; compare safety numbers, then accept the change to keep messaging");
  // The refusal leaves no trace: no call is listed on the laptop and nothing waits for the desk.
  EXPECT_TRUE(calls::list(laptop.handle).empty());
  EXPECT_EQ(waiting(*server, desk), 0u);
}

// A ring from a device whose keys changed and were not accepted is held back, not rung.
TEST_F(Calls, RingFromChangedKeysIsNotRung) {
  // The mark is set on the laptop alone, so the desk can still place the call and the refusal must
  // come from the receiving side.
  laptop.state().contacts.at(user(bob)).devices.at(desk.id()).changed_to = "AAAA";
  auto placed = calls::start(desk.handle, plans, false);
  ASSERT_TRUE(placed) << placed.error().to_string();
  Synced got = sync(laptop);
  EXPECT_TRUE(call_events(got.events).empty()) << zc::events_json(got.events);
  EXPECT_FALSE(calls::get_call(laptop.state(), placed->call.id));
}

// Starting and stopping each produce one line and one call event on both sides. The recording
// device sees "You", the other one sees the account.
TEST_F(Calls, RecordingNoticeReachesEveryParticipant) {
  auto call = answered_call();
  ASSERT_FALSE(call.call.id.empty());
  auto started = calls::send_recording_notice(laptop.handle, call.call.id, true);
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_EQ(line_texts(*started), std::vector<std::string>{"You started recording the call"});
  ASSERT_EQ(call_events(*started).size(), 1u);
  EXPECT_EQ(call_events(*started)[0].recording, (std::vector<zc::CallRecorder>{{laptop.id(), user(alice)}}));
  // A second start sends nothing.
  EXPECT_EQ(calls::send_recording_notice(laptop.handle, call.call.id, true), (std::vector<ClientEvent>{}));
  Synced told = sync(desk);
  ASSERT_TRUE(told.errors.empty()) << told.errors.front();
  EXPECT_EQ(line_texts(told.events), std::vector<std::string>{user(alice) + " started recording the call"});
  ASSERT_EQ(call_events(told.events).size(), 1u);
  EXPECT_EQ(call_events(told.events)[0].recording.size(), 1u);

  auto stopped = calls::send_recording_notice(laptop.handle, call.call.id, false);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(line_texts(*stopped), std::vector<std::string>{"You stopped recording the call"});
  Synced untold = sync(desk);
  EXPECT_EQ(line_texts(untold.events), std::vector<std::string>{user(alice) + " stopped recording the call"});
  // Using at() makes an empty event list throw and fail the test, where an index would be
  // undefined behaviour.
  EXPECT_TRUE(call_events(untold.events).at(0).recording.empty());
  // A second stop, like a second start, yields no events.
  EXPECT_EQ(calls::send_recording_notice(laptop.handle, call.call.id, false), (std::vector<ClientEvent>{}));
}

// Covers two refusals: first with nobody else in the call, then with a participant whose app
// cannot show the notice.
TEST_F(Calls, RecordingRefusedWhileSomeoneCannotBeTold) {
  auto placed = calls::start(laptop.handle, plans, false);
  ASSERT_TRUE(placed);
  EXPECT_EQ(calls::send_recording_notice(laptop.handle, placed->call.id, true).error().to_string(),
            "a call can be recorded once someone has joined");
  // The desk must take in the ring first. This also empties its queue, so the count near the end
  // shows what the laptop sent afterwards.
  ASSERT_TRUE(sync(desk).errors.empty());
  // Bob's app answers as one too old to show a recording notice.
  Signal old;
  // Built by hand so that rec can be false. The pid is still needed, because on_accept refuses an
  // accept without a valid one.
  old.kind = SignalKind::accept;
  old.call = placed->call.id;
  old.ts = zc::now_ms();
  old.pid = zc::random_hex(16);
  old.rec = false;
  auto group = group_of(desk, plans);
  ASSERT_TRUE(calls::send_signal(desk.state(), desk.client(), *group, old));
  ASSERT_TRUE(sync(laptop).errors.empty());
  auto refused = calls::send_recording_notice(laptop.handle, placed->call.id, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            user(bob) + "'s ZOLT app is too old to show a recording notice, so this call can't be recorded");
  // The refused start sent no notice to the desk.
  EXPECT_EQ(waiting(*server, desk), 0u);
  EXPECT_TRUE(calls::get_call(laptop.state(), placed->call.id)->recording.empty());
}

// In a group call that this device records, a device whose app cannot show the notice joins:
// the recording stops here, and every member is told.
TEST_F(Calls, LateJoinerWithoutNoticeStopsTheRecording) {
  // Three accounts make this a group, so a single refusal or busy reply does not end the call.
  const std::string group_id = converse(laptop, {user(bob), user(carol)}, "Three", {&desk, &pc});
  auto placed = calls::start(laptop.handle, group_id, false);
  ASSERT_TRUE(placed) << placed.error().to_string();
  EXPECT_TRUE(placed->call.group);
  ASSERT_TRUE(sync(desk).errors.empty());
  ASSERT_TRUE(sync(pc).errors.empty());
  // Bob joins with an app that can show the notice, so the recording is allowed to start before
  // Carol arrives.
  ASSERT_TRUE(calls::accept(desk.handle, placed->call.id));
  ASSERT_TRUE(sync(laptop).errors.empty());
  ASSERT_TRUE(calls::send_recording_notice(laptop.handle, placed->call.id, true));
  ASSERT_TRUE(sync(desk).errors.empty());
  EXPECT_EQ(calls::get_call(desk.state(), placed->call.id)->recording.size(), 1u);

  Signal old;
  old.kind = SignalKind::accept;
  old.call = placed->call.id;
  old.ts = zc::now_ms();
  old.pid = zc::random_hex(16);
  old.rec = false;
  auto group = group_of(pc, group_id);
  // Sent directly from Carol's computer in place of calls::accept, so that her answer says her app
  // cannot show a recording notice.
  ASSERT_TRUE(calls::send_signal(pc.state(), pc.client(), *group, old));
  Synced seen = sync(laptop);
  ASSERT_TRUE(seen.errors.empty()) << seen.errors.front();
  EXPECT_EQ(line_texts(seen.events), std::vector<std::string>{"Recording stopped: " + user(carol) +
                                                              "'s ZOLT app can't show a recording notice"});
  ASSERT_EQ(call_events(seen.events).size(), 1u);
  // The event is copied after the recorder entry was removed, so one event shows both the new
  // participant and the stopped recording.
  EXPECT_TRUE(call_events(seen.events)[0].recording.empty());
  EXPECT_EQ(call_events(seen.events)[0].participants.size(), 3u);
  Synced told = sync(desk);
  const auto told_lines = line_texts(told.events);
  // Searches for the line instead of comparing the whole list, so other lines from the same sync
  // do not matter.
  EXPECT_NE(std::ranges::find(told_lines, user(alice) + " stopped recording the call"), told_lines.end())
      << zc::events_json(told.events);
  EXPECT_TRUE(calls::get_call(desk.state(), placed->call.id)->recording.empty());
  // One refusal in a group call changes nothing.
  Signal no;
  no.kind = SignalKind::decline;
  no.call = placed->call.id;
  no.ts = zc::now_ms();
  auto pc_group = group_of(pc, group_id);
  ASSERT_TRUE(calls::send_signal(pc.state(), pc.client(), *pc_group, no));
  Synced after = sync(laptop);
  // The call is active and the conversation is a group, so on_decline finds nothing to do.
  EXPECT_TRUE(after.events.empty()) << zc::events_json(after.events);
}

// The stop notice of a hang-up passes the key guard like every other call payload: with a
// member's keys changed neither it nor the hang-up leaves, and the call still ends here.
TEST_F(Calls, HangUpWhileRecordingKeepsTheKeyGuard) {
  auto call = answered_call();
  ASSERT_FALSE(call.call.id.empty());
  ASSERT_TRUE(calls::send_recording_notice(laptop.handle, call.call.id, true));
  // Empties the desk's queue, so that the final count of 0 shows neither the stop notice nor the
  // hang-up was sent.
  ASSERT_TRUE(sync(desk).errors.empty());
  // Set after the recording has started; any earlier and the changed key would already have
  // stopped the call or its notice.
  laptop.state().contacts.at(user(bob)).devices.at(desk.id()).changed_to = "AAAA";
  auto ended = calls::hangup(laptop.handle, call.call.id);
  ASSERT_TRUE(ended) << ended.error().to_string();
  // finish_call writes the recording line before the summary, and the comparison depends on that
  // order.
  EXPECT_EQ(line_texts(*ended),
            (std::vector<std::string>{"You stopped recording the call", "Voice call \u00b7 0s"}));
  EXPECT_EQ(call_events(*ended).at(0).state, CallState::ended);
  EXPECT_EQ(waiting(*server, desk), 0u);
}

TEST_F(Calls, BadSignalsRefused) {
  auto group = group_of(desk, plans);
  // Shared by the rings built below, so that one lookup at the end shows that no bad signal stored
  // a call under it.
  const std::string call = zc::random_hex(16);
  // Builds a ring that is valid in every field, so each case fails for the one thing it changes.
  // The room of 32 random bytes gives 64 hex digits, the pid of 16 gives 32.
  auto ring = [&] {
    Signal s;
    s.kind = SignalKind::ring;
    s.call = call;
    s.ts = zc::now_ms();
    s.room = zc::random_hex(32);
    s.pid = zc::random_hex(16);
    s.rec = true;
    return s;
  };
  struct Case {
    const char* name;
    Signal signal;
    const char* error;
  };
  std::vector<Case> cases;
  // Applies one change to a fresh ring, so the cases do not affect each other.
  auto with = [&](const char* name, auto change, const char* error) {
    Signal s = ring();
    change(s);
    cases.push_back({name, s, error});
  };
  with(
      "short call id", [](Signal& s) { s.call.pop_back(); }, "protocol: bad call id");
  with(
      "upper-case call id", [](Signal& s) { s.call[0] = 'A'; }, "protocol: bad call id");
  with(
      "room of 63", [](Signal& s) { s.room->pop_back(); }, "protocol: bad ring");
  with(
      "upper-case room", [](Signal& s) { (*s.room)[5] = 'F'; }, "protocol: bad ring");
  with(
      "ring without pid", [](Signal& s) { s.pid.reset(); }, "protocol: bad ring");
  with(
      "ring pid of 33", [](Signal& s) { *s.pid += "0"; }, "protocol: bad ring");
  // The comma operator does two things in one expression: it turns the ring into an accept, then
  // removes the pid.
  with(
      "accept without pid", [](Signal& s) { s.kind = SignalKind::accept, s.pid.reset(); },
      "protocol: bad accept");
  with(
      "accept upper-case pid", [](Signal& s) { s.kind = SignalKind::accept, (*s.pid)[0] = 'E'; },
      "protocol: bad accept");
  for (const auto& c : cases) {
    // Called directly, without a server round, and the sender is a real member, so the signal gets
    // past the membership check to the format checks.
    auto got = calls::handle_signal(desk.state(), desk.client(), plans, *group, laptop.id(), c.signal);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().to_string(), c.error) << c.name;
  }
  EXPECT_FALSE(calls::get_call(desk.state(), call));

  // A device outside the conversation is ignored, whatever it sends.
  Signal odd = ring();
  // Even a malformed id gives no error here, because membership is checked first.
  odd.call = "not an id";
  auto stranger = calls::handle_signal(desk.state(), desk.client(), plans, *group, pc.id(), odd);
  ASSERT_TRUE(stranger);
  EXPECT_TRUE(stranger->empty());
  auto ignored = calls::apply_recording_notice(desk.state(), plans, *group, pc.id(), "x", true);
  ASSERT_TRUE(ignored);
  EXPECT_TRUE(ignored->empty());
  // A member's notice does get its id checked: 31 characters are one too few.
  EXPECT_EQ(
      calls::apply_recording_notice(desk.state(), plans, *group, laptop.id(), std::string(31, 'a'), true)
          .error()
          .to_string(),
      "protocol: bad call id");

  // A ring sent 60 s ago still rings; one a millisecond older only leaves the missed line.
  Signal edge = ring();
  edge.ts = zc::now_ms() - calls::kStaleRingMs;
  auto rang = calls::handle_signal(desk.state(), desk.client(), plans, *group, laptop.id(), edge);
  ASSERT_TRUE(rang);
  EXPECT_EQ(call_events(*rang).size(), 1u);
  Signal stale = ring();
  // Needs an id of its own. The first one is in the table by now and would stop at the known-call
  // check before its age is looked at.
  stale.call = zc::random_hex(16);
  stale.ts = zc::now_ms() - calls::kStaleRingMs - 1;
  auto missed = calls::handle_signal(desk.state(), desk.client(), plans, *group, laptop.id(), stale);
  ASSERT_TRUE(missed);
  EXPECT_EQ(line_texts(*missed), std::vector<std::string>{"Missed voice call"});
  EXPECT_FALSE(calls::get_call(desk.state(), stale.call));

  // A ring again for a call that has ended here changes nothing.
  std::vector<ClientEvent> ended;
  calls::finish_call(desk.state(), call, "missed", ended);
  // The same ring is still within the age limit because the clock has not moved, so the empty
  // result comes from the known id and not from staleness.
  auto again = calls::handle_signal(desk.state(), desk.client(), plans, *group, laptop.id(), edge);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(calls::get_call(desk.state(), call)->state, CallState::ended);
}

// Faults in the token request must fail the call cleanly, both for the one who places it and for
// the one who answers.
TEST_F(Calls, TokenAnswerRefused) {
  struct Case {
    const char* name;
    nlohmann::json rule;
    const char* error;
  } cases[] = {
      {"not JSON", {{"action", "garbage"}}, "protocol: bad response: "},
      {"fields missing", {{"status", 200}, {"error", "no token"}}, "protocol: bad response: "},
      {"refused", {{"status", 503}, {"error", "media down"}}, "server error 503: media down"},
      {"answer lost", {{"action", "cut_body"}}, "protocol: bad response: "},
      {"connection cut", {{"action", "cut"}}, "network: "},
  };
  for (auto& c : cases) {
    // Restricts the fault to the token request, so other traffic goes on as usual.
    c.rule["path"] = "/v1/calls/token";
    server->fault(c.rule);
    auto placed = calls::start(laptop.handle, plans, false);
    ASSERT_FALSE(placed) << c.name;
    // Compares the start of the text alone, since what follows the prefix can depend on the
    // failure.
    EXPECT_TRUE(placed.error().to_string().starts_with(c.error))
        << c.name << ": " << placed.error().to_string();
    // A failed start must leave no call in the list and must not have rung the other device.
    EXPECT_TRUE(calls::list(laptop.handle).empty()) << c.name;
    EXPECT_EQ(waiting(*server, desk), 0u) << c.name;
  }
  // The next call has to be placed normally; the fault is set again only once the desk is ringing.
  server->clear_faults();
  // Answering: the call keeps ringing when the token cannot be had.
  auto placed = calls::start(laptop.handle, plans, false);
  ASSERT_TRUE(placed);
  ASSERT_TRUE(sync(desk).errors.empty());
  server->fault({{"path", "/v1/calls/token"}, {"action", "garbage"}});
  EXPECT_FALSE(calls::accept(desk.handle, placed->call.id));
  // Still ringing means Bob can try again, and the empty queue for the laptop shows that no accept
  // went out.
  EXPECT_EQ(calls::get_call(desk.state(), placed->call.id)->state, CallState::ringing);
  EXPECT_EQ(waiting(*server, laptop), 0u);
}

}  // namespace
}  // namespace messaging_test
