// Incoming receipts, answers to task requests, departures and rejoin requests.

#include "zolt_client/state_ops/marks.hpp"

#include "crypto/crypto.hpp"
#include "fixture.hpp"
#include "zolt_client/base/stamps.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/texts.hpp"

namespace ops_test {
namespace {

// Feeds incoming receipts, task answers, departures and rejoin requests into the state and checks
// both the returned events and what was stored. Each fixture prepares conversation c1, and a
// helper fills in the usual arguments so that a test varies just what it is about. Input that is
// ignored shows as an empty event list or an unchanged queue, whereas a task answer that is
// understood but refused still yields an event with accepted set to false. Later steps in a test
// often rely on marks, answers or queue entries left by earlier ones.
class Receipts : public OpsTest {
 protected:
  Receipts() {
    conv("c1");
    for (const char* id : {"a", "b"}) {
      auto m = msg(id, std::string(kMyDevice));
      m.mine = true;
      add("c1", m);
    }
    // Neither this message nor the system line below may take a receipt. The line is flagged as
    // mine, so its system field alone has to rule it out.
    add("c1", msg("theirs"));
    auto line = msg("line", "");
    line.mine = true;
    line.system = "x";
    add("c1", line);
  }
  // The reader is passed twice, once as a device identity with /phone added and once as the bare
  // account. Marks are stored under the account.
  std::vector<ClientEvent> receipt(std::string kind, std::vector<std::string> ids,
                                   std::uint64_t ts = kNow - 10, std::string reader = "bob@home.test") {
    return apply_receipt({state, "c1", reader + "/phone", reader}, kind, ids, ts);
  }
};

TEST_F(Receipts, IdLimitKindAndReader) {
  // Unknown ids are skipped but still count towards the limit: 399 of them plus "a" make 400,
  // which passes. One more id drops the receipt as a whole instead of cutting it short, so "b"
  // stays unmarked.
  std::vector<std::string> ids400(399, "zz");
  ids400.push_back("a");
  auto ids401 = ids400;
  ids401.push_back("b");
  EXPECT_EQ(receipt("d", ids401).size(), 0u);
  EXPECT_TRUE(state.messages.find("c1", "b")->delivered.empty());
  EXPECT_EQ(receipt("d", ids400).size(), 1u);
  EXPECT_EQ(receipt("x", {"b"}).size(), 0u);
  EXPECT_EQ(receipt("D", {"b"}).size(), 0u);
  EXPECT_EQ(receipt("d", {"b"}, kNow, std::string(kMe)).size(), 0u);  // another own device
  EXPECT_TRUE(receipt("d", {"theirs", "line", "nope"}).empty());
}

TEST_F(Receipts, FirstTimeStaysAndReadNeedsSharing) {
  auto ev = receipt("d", {"a", "b"}, kNow - 50);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<ClientEvent::Receipt>(ev[0].value).ids, (std::vector<std::string>{"a", "b"}));
  // A repeat still names b in its event, but the stored delivery time remains the first one.
  ev = receipt("d", {"b"}, kNow - 10);
  EXPECT_EQ(std::get<ClientEvent::Receipt>(ev[0].value).ids, std::vector<std::string>{"b"});
  EXPECT_EQ(state.messages.find("c1", "b")->delivered.at("bob@home.test"), kNow - 50);

  // Read receipts are off by default: a read receipt marks delivery only.
  receipt("r", {"a"}, kNow + 999);
  EXPECT_TRUE(state.messages.find("c1", "a")->read_by.empty());
  receipt("r", {"x"}, kNow, "carol@home.test");
  state.rich.receipts.settings.read = true;
  // The conversation's own setting outranks the global switch, so carol's read receipt counts as
  // delivery only. Resetting it further down lets the global value through again.
  state.rich.receipts.settings.conversations["c1"].read = false;
  receipt("r", {"a"}, kNow, "carol@home.test");
  EXPECT_TRUE(state.messages.find("c1", "a")->read_by.empty());
  EXPECT_EQ(state.messages.find("c1", "a")->delivered.at("carol@home.test"), kNow);
  state.rich.receipts.settings.conversations["c1"].read.reset();
  receipt("r", {"a"}, kNow + 999, "dave@home.test");
  EXPECT_EQ(state.messages.find("c1", "a")->read_by.at("dave@home.test"), kNow);  // a future time is now
  EXPECT_EQ(state.messages.find("c1", "a")->delivered.at("dave@home.test"), kNow);
}

class TaskReplies : public OpsTest {
 protected:
  TaskReplies() {
    conv("c1", ConvKind::group, {"me@home.test", "bob@home.test", "carol@home.test"});
    auto m = msg("q1", "bot@home.test/agent", "Deploy?");
    // The key "text" is not among these options, yet the tests below use it for typed answers,
    // with the words carried in the note.
    m.request = TaskRequest{
        "deploy", "Deploy?", {TaskOption{"yes", "Yes", ""}, TaskOption{"no", "No", ""}}, {}, true};
    add("c1", m);
    add("c1", msg("plain"));
  }
  std::vector<ClientEvent> answer(std::string account, std::string key, std::optional<std::string> note = {},
                                  std::string id = "q1", std::uint64_t ts = kNow - 10) {
    return apply_task_reply({state, "c1", account + "/dev", account}, id, key, note, ts);
  }
};

TEST_F(TaskReplies, IgnoredAnswers) {
  struct Case {
    const char* name;
    std::string account, key;
    std::optional<std::string> note;
    std::string id;
  };
  // Each row is dropped without an event, unlike an answer that is reported as refused. The
  // lengths sit one past the limits of 32 for a key and 1000 for a note.
  const Case cases[] = {
      {"not a member", "eve@home.test", "yes", {}, "q1"},
      {"capital in key", "bob@home.test", "Yes", {}, "q1"},
      {"key of 33", "bob@home.test", std::string(33, 'y'), {}, "q1"},
      {"note of 1001", "bob@home.test", "text", std::string(1001, 'n'), "q1"},
      {"bad id", "bob@home.test", "yes", {}, "q 1"},
      {"no request", "bob@home.test", "yes", {}, "plain"},
      {"unknown message", "bob@home.test", "yes", {}, "zz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(answer(c.account, c.key, c.note, c.id).empty());
  }
  EXPECT_FALSE(state.messages.find("c1", "q1")->answer);
  std::string note(1000, 'n');
  EXPECT_EQ(answer("bob@home.test", "text", note).size(), 1u);  // 1000 characters are fine
}

TEST_F(TaskReplies, FirstAnswerWins) {
  // A well-formed key that is not on offer is reported as refused and does not use up the request,
  // so bob can still answer properly afterwards.
  auto ev = answer("bob@home.test", "nope");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_FALSE(std::get<ClientEvent::Answer>(ev[0].value).accepted);  // not an option
  ev = answer("bob@home.test", "yes");
  ASSERT_EQ(ev.size(), 1u);
  // This reference points into ev, so it must not be used after ev is assigned again below.
  const auto& first = std::get<ClientEvent::Answer>(ev[0].value);
  EXPECT_TRUE(first.accepted);
  EXPECT_EQ(first.answer, (TaskAnswer{"bob@home.test/dev", "yes", std::nullopt, kNow - 10}));
  EXPECT_EQ(state.messages.find("c1", "q1")->answer, first.answer);
  EXPECT_TRUE(answer("bob@home.test", "yes").empty());  // the same answer again
  // A different answer after the first is reported as refused, so the caller can tell its sender,
  // and the stored answer stays "yes".
  ev = answer("carol@home.test", "no");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_FALSE(std::get<ClientEvent::Answer>(ev[0].value).accepted);
  EXPECT_EQ(state.messages.find("c1", "q1")->answer->key, "yes");
}

TEST_F(TaskReplies, ExpiredRequestAndTypedAnswers) {
  // The helper stamps answers kNow - 10, so an expiry of kNow - 20 is already past. Moving it to
  // kNow - 10 makes the two equal, which still counts as in time.
  state.messages.update("c1", "q1", [](Message& m) { m.request->expires = kNow - 20; });
  auto ev = answer("bob@home.test", "yes");
  EXPECT_FALSE(std::get<ClientEvent::Answer>(ev[0].value).accepted);
  state.messages.update("c1", "q1",
                        [](Message& m) { m.request->expires = kNow - 10; });  // not earlier than the answer
  ev = answer("bob@home.test", "text", std::string("  "));
  EXPECT_FALSE(std::get<ClientEvent::Answer>(ev[0].value).accepted);  // blank typed answer
  ev = answer("bob@home.test", "text", std::string("later, please"));
  EXPECT_TRUE(std::get<ClientEvent::Answer>(ev[0].value).accepted);
}

// The answer keeps the stamp its sender wrote, so members whose clocks differ judge a request's
// expiry alike, and a repeated delivery still matches the stored answer once the clock moved on.
TEST_F(TaskReplies, EveryClockJudgesExpiryAlike) {
  constexpr std::uint64_t kMinute = 60'000;
  const std::uint64_t expires = kNow;
  struct Case {
    std::uint64_t ts;
    bool accepted;
  };
  const Case cases[] = {{expires, true}, {expires + 1, false}};
  // The slowest clock sees the later stamp 240,001 ms ahead of itself. That must stay within
  // max_stamp_lead_ms, or the answer would be dropped and no event would arrive.
  const std::uint64_t clocks[] = {kNow - 4 * kMinute, kNow - 1, kNow, kNow + 4 * kMinute};
  for (const auto& c : cases) {
    for (const std::uint64_t clock : clocks) {
      // A clock before kNow makes the unsigned difference wrap; the cast to a signed type turns it
      // back into a negative number such as -240000.
      SCOPED_TRACE(std::to_string(c.ts - kNow) + " on " +
                   std::to_string(static_cast<std::int64_t>(clock - kNow)));
      set_now(clock);
      // An answer accepted in an earlier round would settle the request for the later ones, so it
      // is cleared before each try.
      state.messages.update("c1", "q1", [&](Message& m) {
        m.answer.reset();
        m.request->expires = expires;
      });
      const auto ev = answer("bob@home.test", "yes", {}, "q1", c.ts);
      ASSERT_EQ(ev.size(), 1u);
      const auto& got = std::get<ClientEvent::Answer>(ev[0].value);
      EXPECT_EQ(got.accepted, c.accepted);
      EXPECT_EQ(got.answer.ts, c.ts);
    }
  }

  set_now(kNow);
  // With no expiry left, the distance of the stamp from the clock is the one thing that can drop
  // the next answer.
  state.messages.update("c1", "q1", [](Message& m) {
    m.answer.reset();
    m.request->expires.reset();
  });
  EXPECT_TRUE(answer("bob@home.test", "yes", {}, "q1", kNow + max_stamp_lead_ms + 1).empty())
      << "beyond the lead";
  EXPECT_FALSE(state.messages.find("c1", "q1")->answer);
  // A stamp slightly ahead is stored as written, not pulled back to now as receipt times are. This
  // is why the repeat below still matches after the clock has moved past it.
  ASSERT_EQ(answer("bob@home.test", "yes", {}, "q1", kNow + 1000).size(), 1u);
  EXPECT_EQ(state.messages.find("c1", "q1")->answer->ts, kNow + 1000);
  set_now(kNow + 2000);
  EXPECT_TRUE(answer("bob@home.test", "yes", {}, "q1", kNow + 1000).empty()) << "the same answer again";
}

TEST_F(OpsTest, LeaversAreNotedUpToTheCap) {
  // The 10001 accounts are all different, one more than the cap, so the last one must not make the
  // list grow.
  for (int i = 0; i < 10001; ++i) note_left(state, "c1", "u" + std::to_string(i) + "@home.test");
  EXPECT_EQ(state.teams.log.left["c1"].size(), 10000u);
}

class Rejoins : public OpsTest {
 protected:
  Rejoins() {
    auto& c = conv("c1");
    // Requests are checked against the key recorded here for bob, so the helper has to sign with
    // the seed of the same pair.
    c.recovery["bob@home.test"] = zolt_proto::b64_encode(recovery.public_key);
  }
  Rejoin request(std::string device = "phone2", std::string conversation = "c1") {
    Rejoin r;
    r.conversation = std::move(conversation);
    r.attestation.body = R"({"v":1,"home":"home.test","user":"bob","user_id":7,"device":")" + device +
                         R"(","auth_key":"a","mls_key":"m","issued":1,"expires":2})";
    r.attestation.kid = "k";
    r.attestation.sig = "c2ln";
    // The signature covers the conversation and the attestation, so both must be final before this
    // line. Changing either later calls for a new signature.
    auto sig = crypto::ed25519_sign(recovery.seed, zolt_proto::rejoin_message(r.conversation, r.attestation));
    r.sig = zolt_proto::b64_encode(sig);
    // A value other than zero, so that the test can see a queued request start with zero tries
    // whatever its sender had set.
    r.tries = 3;
    return r;
  }
  void deliver(const Rejoin& r) {
    auto bytes = r.to_payload();
    rejoin_from_value(state, bytes);
  }
  crypto::Ed25519KeyPair recovery = crypto::ed25519_generate();
};

TEST_F(Rejoins, QueuesSignedRequestsOfMembers) {
  deliver(request());
  ASSERT_EQ(state.backup.rejoins.size(), 1u);
  EXPECT_EQ(state.backup.rejoins[0].tries, 0u);
  deliver(request());  // the same request again
  EXPECT_EQ(state.backup.rejoins.size(), 1u);

  auto forged = request("phone3");
  // Both requests are signed with the right key, but the signature of phone4 covers another
  // attestation body and cannot stand for phone3.
  forged.sig = request("phone4").sig;
  auto foreign_conv = request("phone5", "c2");
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  auto raw = [](std::string s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  std::string stranger_body = request().attestation.body;
  auto stranger = request("p6");
  stranger.attestation.body.replace(stranger.attestation.body.find("\"bob\""), 5, "\"eve\"");
  // The first two rows concern the eight-character tag in front of the JSON: one is a character
  // short, the other differs in its last digit. The third has the right tag but a number where the
  // conversation id belongs.
  const Case cases[] = {
      {"short", raw("ZOLTRJ0")},
      {"other tag", raw("ZOLTRJ02{}")},
      {"not a rejoin", raw("ZOLTRJ01{\"conversation\":1}")},
      {"bad signature", forged.to_payload()},
      {"unknown conversation", foreign_conv.to_payload()},
      {"stranger", stranger.to_payload()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rejoin_from_value(state, c.bytes);
    EXPECT_EQ(state.backup.rejoins.size(), 1u);
  }
  // The request that follows is properly signed and comes from a member, so the inactive
  // conversation is what keeps it out.
  state.conversations["c1"].active = false;
  deliver(request("phone7"));
  EXPECT_EQ(state.backup.rejoins.size(), 1u);
}

TEST_F(Rejoins, CapIsPerAccount) {
  // Each request names another device, so none is a repeat, and the queue stops at 200 of the 205.
  for (int i = 0; i < 205; ++i) deliver(request("d" + std::to_string(i)));
  EXPECT_EQ(state.backup.rejoins.size(), 200u);
  // Another member's request still gets in.
  auto carol = crypto::ed25519_generate();
  // Carol must be a member with a recorded recovery key before her request arrives.
  state.conversations["c1"].members.push_back("carol@home.test");
  state.conversations["c1"].recovery["carol@home.test"] = zolt_proto::b64_encode(carol.public_key);
  Rejoin r = request("x");
  // The five characters replaced are the name and its two quotes. The edit voids the signature
  // made by the helper, so the request is signed again with carol's seed.
  r.attestation.body.replace(r.attestation.body.find("\"bob\""), 5, "\"carol\"");
  r.sig = zolt_proto::b64_encode(
      crypto::ed25519_sign(carol.seed, zolt_proto::rejoin_message("c1", r.attestation)));
  deliver(r);
  EXPECT_EQ(state.backup.rejoins.size(), 201u);
}

}  // namespace
}  // namespace ops_test
