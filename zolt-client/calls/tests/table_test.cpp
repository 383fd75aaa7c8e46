// The calls table, its lines and ring expiry, and the media keys, over a stand-in group and the
// program clock set by the test.

#include "zolt_client/calls/table.hpp"

#include <gtest/gtest.h>

#include "../../tests/support/fake_mls.hpp"
#include "zolt_client/calls/keys.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/clock.hpp"
#include "zolt_proto/encoding.hpp"

namespace {

namespace calls = zolt_client::calls;
using zolt_client::CallParticipant;
using zolt_client::CallState;
using zolt_client::ClientEvent;
using zolt_client::State;
using zolt_client::testing::FakeConversation;
using zolt_client::testing::FakeGroup;

// In milliseconds, so kRingMs and kPurgeMs add to it directly. It is signed as the clock takes it,
// while call records hold unsigned times, hence the casts throughout.
constexpr std::int64_t kT0 = 1'800'000'000'000;

// A state of its own identity (and so its own table) with one stored conversation.
State state_of(const std::string& device) {
  State s;
  s.device_id = device;
  // The key and id must equal the conversation that entry() writes into its record, since the
  // tests look up the stored line and the unread count under "c0".
  auto& c = s.conversations["c0"];
  c.id = "c0";
  c.title = "Plans";
  c.active = true;
  return s;
}

// The random suffix gives each call a new identity and so an empty calls table. The summary test
// reuses one call id for every row and would otherwise meet the call ended by the row before.
std::string fresh_device(const char* name) {
  return "me@zolt.test/" + std::string(name) + "-" + zolt_client::random_hex(4);
}

// A call whose ring began at kT0. connected_at stays at its default, meaning never connected, and
// every entry gets the same own pid unless a test replaces it.
calls::CallEntry entry(const std::string& id, CallState state, bool video = false) {
  calls::CallEntry e;
  e.record.id = id;
  e.record.conversation = "c0";
  e.record.video = video;
  e.record.state = state;
  e.record.ring_until = static_cast<std::uint64_t>(kT0) + calls::kRingMs;
  e.pid = std::string(32, 'a');
  return e;
}

// Writes straight into the table, skipping the signalling that would normally create a call; an
// entry with the same id is replaced. The lock ends with this helper, so the function under test
// starts with the mutex free.
void put(State& s, calls::CallEntry e) {
  auto t = calls::table(s);
  std::lock_guard lock(t->mutex);
  // std::move is only a cast here: the id is read for the index before the assignment empties the
  // entry.
  t->calls[e.record.id] = std::move(e);
}

// Keeps the message bodies in event order and drops other kinds of event, so a test can compare
// the lines without regard to the call updates among them.
std::vector<std::string> lines(const std::vector<ClientEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (const auto* m = std::get_if<ClientEvent::Message>(&e.value)) out.push_back(m->message->body);
  return out;
}

// Durations are cut, not rounded: 59'999 ms is still 59s. From one hour on the seconds disappear,
// and hours are not folded into days, so 90'000'000 ms reads 25h 00m.
TEST(CallDurations, Forms) {
  const std::pair<std::uint64_t, const char*> cases[] = {{0, "0s"},
                                                         {59'999, "59s"},
                                                         {60'000, "1m 00s"},
                                                         {65'000, "1m 05s"},
                                                         {3'599'999, "59m 59s"},
                                                         {3'600'000, "1h 00m"},
                                                         {3'660'000, "1h 01m"},
                                                         {7'200'000, "2h 00m"},
                                                         {90'000'000, "25h 00m"}};
  for (const auto& [ms, text] : cases) EXPECT_EQ(calls::format_duration(ms), text) << ms;
}

TEST(CallLines, SummaryByReasonAndLoudness) {
  zolt_proto::FixedClock clock(kT0);
  struct Case {
    const char* reason;
    bool video;
    std::uint64_t connected_for;  // 0: never connected
    const char* line;
    // Whether the line raises the conversation's unread count. It follows the reason, not the
    // wording: the last row shows a duration yet still counts because its reason is "missed".
    bool loud;
  } cases[] = {
      {"busy", false, 0, "Voice call: busy", false},
      {"missed", false, 0, "Missed voice call", true},
      {"missed", true, 0, "Missed video call", true},
      {"removed", false, 0, "Voice call ended: you left this conversation", false},
      {"declined", true, 0, "Video call declined", false},
      {"no_answer", false, 0, "Voice call: no answer", false},
      {"cancelled", false, 0, "Voice call cancelled", false},
      {"answered_elsewhere", false, 0, "Voice call answered on another device", false},
      {"declined_elsewhere", false, 0, "Voice call declined on another device", false},
      {"hangup", true, 0, "Video call ended", false},
      {"hangup", false, 65'000, "Voice call \u00b7 1m 05s", false},
      {"removed", false, 3'660'000, "Voice call \u00b7 1h 01m", false},
      {"missed", false, 59'999, "Voice call \u00b7 59s", true},
  };
  for (const auto& c : cases) {
    State s = state_of(fresh_device("lines"));
    auto e = entry(std::string(32, '1'), CallState::active, c.video);
    // Dating the connection back from the fixed clock makes the length exact: 65'000 ms before kT0
    // gives "1m 05s". Once this is set, the duration replaces the wording by reason, as the
    // "removed" rows show.
    if (c.connected_for) e.record.connected_at = static_cast<std::uint64_t>(kT0) - c.connected_for;
    put(s, std::move(e));
    std::vector<ClientEvent> events;
    calls::finish_call(s, std::string(32, '1'), c.reason, events);
    // The line comes first and the ended call second. The fixed indexes below depend on this
    // count, so a mismatch must stop the test here.
    ASSERT_EQ(events.size(), 2u) << c.reason;
    EXPECT_EQ(lines(events), std::vector<std::string>{c.line}) << c.reason;
    const auto& msg = *std::get<ClientEvent::Message>(events[0].value).message;
    EXPECT_EQ(msg.from, calls::kSystemSender);
    EXPECT_EQ(msg.system, std::optional<std::string>(c.line));
    EXPECT_EQ(msg.id.size(), 16u);
    EXPECT_EQ(s.conversations["c0"].unread, c.loud ? 1u : 0u) << c.reason;
    const auto& ended = std::get<ClientEvent::Call>(events[1].value).call;
    EXPECT_EQ(ended.state, CallState::ended);
    EXPECT_EQ(ended.reason, std::optional<std::string>(c.reason));
    // A second end changes nothing and says nothing.
    std::vector<ClientEvent> again;
    calls::finish_call(s, std::string(32, '1'), "hangup", again);
    EXPECT_TRUE(again.empty());
    // Looks at the stored history as well as the events: the first end stored its line and the
    // second added none.
    EXPECT_EQ(s.messages.list("c0").size(), 1u);
  }
}

TEST(CallLines, OwnRecordingStopsFirst) {
  zolt_proto::FixedClock clock(kT0);
  State s = state_of(fresh_device("rec"));
  auto e = entry(std::string(32, '2'), CallState::active);
  // The other recorder is listed first, so the own one has to be found by device. Only the own
  // recording yields a line, but the ended call clears the whole list.
  e.record.recording = {{"bob@zolt.test/desk", "bob@zolt.test"}, {s.device_id, "me@zolt.test"}};
  put(s, std::move(e));
  std::vector<ClientEvent> events;
  calls::finish_call(s, std::string(32, '2'), "hangup", events);
  EXPECT_EQ(lines(events), (std::vector<std::string>{"You stopped recording the call", "Voice call ended"}));
  EXPECT_TRUE(std::get<ClientEvent::Call>(events.back().value).call.recording.empty());
}

TEST(CallNames, DisplayNameAndAccounts) {
  State s = state_of("me@zolt.test/laptop");
  EXPECT_EQ(calls::display_name(s, "me@zolt.test/laptop"), "You");
  // Another device of the own account is still "You", with the device part after the slash added.
  // Other accounts show without their device, and text with no slash passes through unchanged.
  EXPECT_EQ(calls::display_name(s, "me@zolt.test/phone"), "You (on phone)");
  EXPECT_EQ(calls::display_name(s, "bob@zolt.test/desk"), "bob@zolt.test");
  EXPECT_EQ(calls::display_name(s, "not an identity"), "not an identity");
  EXPECT_EQ(calls::account_of("bob@zolt.test/desk"), std::optional<std::string>("bob@zolt.test"));
  EXPECT_EQ(calls::account_of("nobody"), std::nullopt);
}

TEST(CallNames, RecordingRefusal) {
  const CallParticipant bob_desk{"p1", "bob@zolt.test/desk", "bob@zolt.test", false};
  const CallParticipant bob_phone{"p2", "bob@zolt.test/phone", "bob@zolt.test", false};
  const CallParticipant amy{"p3", "amy@zolt.test/pc", "amy@zolt.test", false};
  // An identity with no slash has no account, so the refusal has to name the device instead.
  const CallParticipant bare{"p4", "strange-device", "", false};
  EXPECT_EQ(calls::recording_blocked_text({}), "");
  // Two devices of one account count as one name, which also keeps the sentence singular.
  EXPECT_EQ(calls::recording_blocked_text({bob_desk, bob_phone}),
            "bob@zolt.test's ZOLT app is too old to show a recording notice, so this call can't be recorded");
  // Names come out sorted, not in the order given: bob is passed first but amy is printed first.
  // Two accounts switch the wording to the plural.
  EXPECT_EQ(calls::recording_blocked_text({bob_desk, amy}),
            "amy@zolt.test, bob@zolt.test's ZOLT apps are too old to show a recording notice, so this call "
            "can't be "
            "recorded");
  EXPECT_EQ(
      calls::recording_blocked_text({bare}),
      "strange-device's ZOLT app is too old to show a recording notice, so this call can't be recorded");

  zolt_client::CallRecord r;
  // The last field decides: carol has it set and is left out. The own device has it unset but is
  // skipped by identity, leaving bob alone.
  r.participants = {{"p0", "me@zolt.test/laptop", "me@zolt.test", false},
                    bob_desk,
                    {"p5", "carol@zolt.test/x", "carol@zolt.test", true}};
  auto blocked = calls::unnotified_participants(r, "me@zolt.test/laptop");
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].device, "bob@zolt.test/desk");
}

TEST(CallExpiry, RingsEndAndEndedCallsGo) {
  zolt_proto::FixedClock clock(kT0);
  State s = state_of(fresh_device("expiry"));
  const std::string ringing(32, 'a'), outgoing(32, 'b'), active(32, 'c'), later(32, 'd');
  put(s, entry(ringing, CallState::ringing));
  auto out = entry(outgoing, CallState::outgoing, true);
  put(s, std::move(out));
  // Shares the ring deadline of the two calls above, so only its state keeps it from expiring.
  put(s, entry(active, CallState::active));
  auto young = entry(later, CallState::ringing);
  // One millisecond past the others' deadline, so it must be absent from the list taken exactly at
  // that deadline.
  young.record.ring_until += 1;
  put(s, std::move(young));

  // The deadline is inclusive: nothing is due one millisecond before it, and both unanswered calls
  // are due on it.
  clock.set_ms(kT0 + static_cast<std::int64_t>(calls::kRingMs) - 1);
  EXPECT_TRUE(calls::expire_rings(s).empty());
  clock.set_ms(kT0 + static_cast<std::int64_t>(calls::kRingMs));
  auto due = calls::expire_rings(s);
  ASSERT_EQ(due.size(), 2u);
  // Sorted by id so the checks do not depend on the table's order; 'a' puts the ringing call
  // first.
  std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.call < b.call; });
  EXPECT_EQ(due[0].call, ringing);
  EXPECT_EQ(due[0].reason, "missed");
  // An incoming ring that lapses sends nothing, while an outgoing one carries a hangup signal to
  // send.
  EXPECT_FALSE(due[0].hangup);
  EXPECT_EQ(due[1].call, outgoing);
  EXPECT_EQ(due[1].reason, "no_answer");
  ASSERT_TRUE(due[1].hangup);
  EXPECT_EQ(due[1].hangup->kind, zolt_client::SignalKind::hangup);
  EXPECT_EQ(due[1].hangup->call, outgoing);
  EXPECT_TRUE(due[1].hangup->video);
  EXPECT_FALSE(due[1].hangup->room || due[1].hangup->pid || due[1].hangup->rec);

  std::vector<ClientEvent> events;
  // expire_rings only reported the call as due; ending it is a separate step, and the purge time
  // counts from this end.
  calls::finish_call(s, ringing, "missed", events);
  const auto ended_at = kT0 + static_cast<std::int64_t>(calls::kRingMs);
  // The purge limit is inclusive too: the ended call survives at kPurgeMs - 1 and is gone at
  // kPurgeMs. The active call stays, though its ring deadline is long past.
  clock.set_ms(ended_at + static_cast<std::int64_t>(calls::kPurgeMs) - 1);
  (void)calls::expire_rings(s);
  EXPECT_TRUE(calls::get_call(s, ringing));
  clock.set_ms(ended_at + static_cast<std::int64_t>(calls::kPurgeMs));
  (void)calls::expire_rings(s);
  EXPECT_FALSE(calls::get_call(s, ringing));
  EXPECT_TRUE(calls::get_call(s, active));
}

// Keys of a stand-in group: the exporter is a hash of label, group, epoch and context.
class CallKeysTest : public ::testing::Test {
 protected:
  FakeGroup group{crypto::Bytes(16, 3), 7, {"me@zolt.test/laptop", "bob@zolt.test/desk"}};
  calls::CallEntry e = entry(std::string(32, 'e'), CallState::active);
  zolt_proto::FixedClock clock{kT0};

  // Stores the epoch's base in the entry, stamped with the current clock, so the order of this
  // call and clock advances matters. A failed ASSERT here leaves only the helper, and the test
  // runs on.
  void at_epoch(std::uint64_t epoch) {
    group.epoch = epoch;
    ASSERT_TRUE(calls::epoch_base(FakeConversation(group), e));
  }
};

TEST_F(CallKeysTest, SendEpochWaitsHalfASecond) {
  at_epoch(7);
  clock.advance_ms(100);
  auto k = calls::frame_keys(e, {});
  ASSERT_TRUE(k);
  // The only epoch held is used at once, although it is just 100 ms old.
  EXPECT_EQ(k->send_index, 7);
  at_epoch(8);
  clock.advance_ms(499);
  k = calls::frame_keys(e, {});
  // The reported epoch is the newest held, even while sending still uses the key of the one
  // before. At 499 ms the index is 7, and at 500 ms it becomes 8.
  EXPECT_EQ(k->epoch, 8u);
  EXPECT_EQ(k->send_index, 7);
  clock.advance_ms(1);
  EXPECT_EQ(calls::frame_keys(e, {})->send_index, 8);
}

TEST_F(CallKeysTest, IndexesAndThreeEpochs) {
  // Four epochs go in and three are kept, so adding 18 pushes out 15.
  for (std::uint64_t epoch : {15, 16, 17, 18}) at_epoch(epoch);
  ASSERT_EQ(e.epochs.size(), 3u);
  EXPECT_FALSE(e.epochs.contains(15));
  e.record.participants = {{std::string(32, '1'), "bob@zolt.test/desk", "bob@zolt.test", true}};
  auto k = calls::frame_keys(e, {});
  ASSERT_TRUE(k);
  ASSERT_EQ(k->keys.size(), 6u);  // two pids, three epochs
  // Indexes wrap at 16, so epochs 16, 17 and 18 become 0, 1 and 2. Keys run from the oldest epoch
  // to the newest, with the own pid before the participant's within each.
  const std::uint8_t expected[] = {0, 0, 1, 1, 2, 2};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(k->keys[i].index, expected[i]) << i;
  EXPECT_EQ(k->keys[0].pid, e.pid);
  EXPECT_EQ(k->keys[1].pid, std::string(32, '1'));
}

TEST_F(CallKeysTest, PidsListedOnceInOrder) {
  at_epoch(7);
  const std::string bob(32, '1'), stranger(32, '9');
  // The own pid and bob's are each both asked for and listed in the call, so a repeat would show
  // up as an extra key.
  e.record.participants = {{e.pid, "me@zolt.test/laptop", "me@zolt.test", true},
                           {bob, "bob@zolt.test/desk", "bob@zolt.test", true}};
  auto k = calls::frame_keys(e, {stranger, bob, e.pid});
  ASSERT_TRUE(k);
  std::vector<std::string> pids;
  for (const auto& key : k->keys) pids.push_back(key.pid);
  // The asked pids as asked (one the call does not list among them), then the own pid and the
  // participants' not yet listed: nothing else.
  EXPECT_EQ(pids, (std::vector<std::string>{stranger, bob, e.pid}));
  // 32 key bytes in padded base64 take 44 characters.
  for (const auto& key : k->keys) EXPECT_EQ(key.key.size(), 44u);
}

TEST_F(CallKeysTest, NoKeyYetAndBadCallId) {
  EXPECT_EQ(calls::frame_keys(e, {}).error().to_string(), "protocol: no key yet");
  e.record.id = "abc";
  auto bad = calls::epoch_base(FakeConversation(group), e);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "bad call id");
  group.export_fails = true;
  // The valid id is restored so that the next failure can only come from the exporter. Neither
  // failure may leave a half-made epoch behind.
  e.record.id = std::string(32, 'e');
  auto failed = calls::epoch_base(FakeConversation(group), e);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), zolt_client::Error::Kind::Crypto);
  EXPECT_TRUE(e.epochs.empty());
}

TEST_F(CallKeysTest, BaseBoundToTheCall) {
  at_epoch(7);
  calls::CallEntry other = entry(std::string(32, 'f'), CallState::active);
  ASSERT_TRUE(calls::epoch_base(FakeConversation(group), other));
  // With equal pids, the frame keys can differ only through the base, which the call id separates
  // within one group and epoch.
  other.pid = e.pid;
  EXPECT_NE(e.epochs.at(7).base, other.epochs.at(7).base);
  EXPECT_NE(calls::frame_keys(e, {})->keys[0].key, calls::frame_keys(other, {})->keys[0].key);
  // The same call id in another state, built as a separate entry, must reach identical keys, so
  // nothing local to the entry may enter the derivation.
  calls::CallEntry same = entry(std::string(32, 'e'), CallState::ringing);
  ASSERT_TRUE(calls::epoch_base(FakeConversation(group), same));
  same.pid = e.pid;
  EXPECT_EQ(calls::frame_keys(e, {})->keys, calls::frame_keys(same, {})->keys);
}

// A fixed base checked against HKDF-SHA256 computed by Python's hmac module.
TEST(CallKeyDerivation, MatchesIndependentHkdf) {
  zolt_proto::FixedClock clock(kT0);
  calls::CallEntry e = entry(std::string(32, 'e'), CallState::active);
  e.pid = "00112233445566778899aabbccddeeff";
  crypto::SecretBytes base;
  for (std::uint8_t i = 1; i <= 32; ++i) base.push_back(i);
  e.epochs[7] = calls::EpochSecret{base, static_cast<std::uint64_t>(kT0)};
  auto k = calls::frame_keys(e, {});
  ASSERT_TRUE(k);
  ASSERT_EQ(k->keys.size(), 1u);
  EXPECT_EQ(k->keys[0].key, "U8KHfzPNpaq+N7NSZUIUljJUlgQucnt22Jw3MTS+H2I=");
  EXPECT_EQ(k->verify, "9694 1336 6683");
  // The remainder is 123, and the code is padded with zeros to twelve digits in groups of four.
  EXPECT_EQ(zolt_client::verify_code(42'000'000'000'123ULL % 1'000'000'000'000ULL), "0000 0000 0123");
}

}  // namespace
