// Applying incoming texts: what is kept, how each field from the sender is cleaned, the counters,
// the receipt queue and the events.

#include "zolt_client/state_ops/incoming.hpp"

#include <limits>

#include "fixture.hpp"
#include "zolt_client/state/helpers.hpp"

namespace ops_test {
namespace {

constexpr std::string_view kBob = "bob@home.test";
constexpr std::string_view kBobPhone = "bob@home.test/phone";

// Sent one second before kNow, so expiry sums in the tests start from kNow - 1000 unless ts is
// changed.
payload::Text text(std::string id, std::string body = "hi there") {
  payload::Text t;
  t.id = std::move(id);
  t.ts = kNow - 1000;
  t.body = std::move(body);
  return t;
}

TaskRequest request() {
  TaskRequest r;
  r.task = "deploy";
  r.title = "Deploy now?";
  // "loud" is there to be rejected as a style: TaskRequests expects it to come out as "default".
  r.options = {TaskOption{"yes", "Yes", "primary"}, TaskOption{"no", "No", "loud"}};
  return r;
}

class ApplyText : public OpsTest {
 protected:
  ApplyText() { conv("c1"); }
  std::vector<ClientEvent> apply(payload::Text t, std::string_view conv_id = "c1",
                                 std::string_view from = kBobPhone) {
    // The user id is derived from the sender's address, so a test chooses only the device address.
    // EXPECT_TRUE does not stop the test, hence the check before r is dereferenced on the way out.
    auto r =
        apply_text({state, conv_id, std::string(from), zolt_client::user_id_or_empty(from)}, std::move(t));
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<ClientEvent>{};
  }
  // Returns a copy of the newest stored message. The list must not be empty, and after an apply
  // that stored nothing this is still the previous message.
  Message last(std::string_view conv_id = "c1") { return state.messages.list(std::string(conv_id)).back(); }
};

TEST_F(ApplyText, BodyLimitIsInclusive) {
  auto at_limit = apply(text("a1", std::string(kMaxBodyBytes, 'x')));
  EXPECT_EQ(events_of<ClientEvent::Message>(at_limit).size(), 1u);
  // Calls apply_text directly because the apply helper would record the expected error as a test
  // failure.
  auto over = apply_text({state, "c1", std::string(kBobPhone), std::string(kBob)},
                         text("a2", std::string(kMaxBodyBytes + 1, 'x')));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "protocol: oversized message");
  EXPECT_EQ(state.messages.list("c1").size(), 1u);
}

TEST_F(ApplyText, TimerAndExpiry) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::optional<std::uint64_t> sent, conv_ttl;
    std::int64_t ts_offset;  // from now, milliseconds
    bool stored;
    std::optional<std::uint64_t> ttl, expires;
  };
  // Timers are in seconds, and the expiry is the earlier of send time and arrival plus the timer.
  // A sent timer of 0 or above 31536000 (365 days) gives way to the conversation's. A 60 second
  // timer on a message sent 61 seconds ago ran out a second before arrival, so nothing is stored
  // or reported. kMax / 10 seconds times 1000 does not fit in 64 bits, so that expiry stops at
  // kMax.
  const Case cases[] = {
      {"zero falls back", 0, 3600, -1000, true, 3600, kNow - 1000 + 3600000},
      {"too long falls back", 31536001, 3600, -1000, true, 3600, kNow - 1000 + 3600000},
      {"too long, no conversation timer", 31536001, std::nullopt, 0, true, std::nullopt, std::nullopt},
      {"largest kept", 31536000, std::nullopt, 0, true, 31536000, kNow + 31536000000ull},
      {"already expired", 60, std::nullopt, -61000, false, std::nullopt, std::nullopt},
      {"future send time counts from arrival", 60, std::nullopt, 3600000, true, 60, kNow + 60000},
      {"stored timer saturates", std::nullopt, kMax / 10, 0, true, kMax / 10, kMax},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state.conversations["c1"].ttl = c.conv_ttl;
    auto t = text("t" + std::to_string(n++));
    t.ttl = c.sent;
    // The sum is done in signed numbers because some offsets are negative.
    t.ts = static_cast<std::uint64_t>(static_cast<std::int64_t>(kNow) + c.ts_offset);
    const auto before = state.messages.list("c1").size();
    auto events = apply(t);
    EXPECT_EQ(state.messages.list("c1").size(), before + (c.stored ? 1 : 0));
    EXPECT_EQ(events.empty(), !c.stored);
    // Nothing was added, so last() would check an earlier case's message.
    if (!c.stored) continue;
    EXPECT_EQ(last().ttl, c.ttl);
    EXPECT_EQ(last().expires_ms, c.expires);
    EXPECT_EQ(last().ts, t.ts);  // as sent, not clamped
  }
}

// A sender's stamp is the message's time while it can be one: from a day before the
// conversation's start to a day past the arrival. Any other (none, past what a page's date holds,
// the largest) is kept as the arrival time, and the message is kept and shown all the same.
TEST_F(ApplyText, AStampItCannotHaveBeenSentAtIsTheArrivalTime) {
  constexpr std::uint64_t kDay = 24 * 60 * 60 * 1000;
  // The lower bound hangs on this value: with a start 30 days back, the earliest stamp kept is 31
  // days before kNow. Both ends of the range are inclusive, as the rows exactly one day out show.
  const std::uint64_t start = kNow - 30 * kDay;
  state.conversations["c1"].created = start;
  struct Case {
    const char* name;
    std::uint64_t sent;
    std::uint64_t kept;
  } cases[] = {
      {"zero", 0, kNow},
      {"past a double's integers", (std::uint64_t{1} << 53) + 1, kNow},
      {"past a page's dates", 8640000000000001, kNow},
      {"the largest", std::numeric_limits<std::uint64_t>::max(), kNow},
      {"ten to the sixteenth", 10000000000000000, kNow},
      {"more than a day before the start", start - kDay - 1, kNow},
      {"a day before the start", start - kDay, start - kDay},
      {"a minute ago", kNow - 60000, kNow - 60000},
      {"a day ahead", kNow + kDay, kNow + kDay},
      {"more than a day ahead", kNow + kDay + 1, kNow},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = text("s" + std::to_string(n++));
    t.ts = c.sent;
    auto events = apply(t);
    ASSERT_EQ(events_of<ClientEvent::Message>(events).size(), 1u);
    // The corrected time has to reach both the event and the stored copy, so each is checked.
    EXPECT_EQ(events_of<ClientEvent::Message>(events)[0].message->ts, c.kept);
    EXPECT_EQ(last().ts, c.kept);
  }
  // A disappearing message counts from that time too: sent at 0, it is not gone on arrival.
  auto t = text("timed");
  t.ts = 0;
  t.ttl = 60;
  EXPECT_FALSE(apply(t).empty());
  EXPECT_EQ(last().expires_ms, kNow + 60000);
}

TEST_F(ApplyText, SameIdTwiceGivesEventsOnce) {
  EXPECT_FALSE(apply(text("dup")).empty());
  // The repeat is not an error: apply_text succeeds with no events. The first body stays and
  // unread is not raised again.
  EXPECT_TRUE(apply(text("dup", "other")).empty());
  ASSERT_EQ(state.messages.list("c1").size(), 1u);
  EXPECT_EQ(last().body, "hi there");
  EXPECT_EQ(state.conversations["c1"].unread, 1u);
}

TEST_F(ApplyText, ReplyIsRebuiltFromTheLocalCopy) {
  add("c1", msg("orig", "carol@home.test/desk", "the original words"));
  auto t = text("r1");
  t.reply = ReplyRef{"orig", "mallory@evil.test", "forged preview"};
  apply(t);
  // Name and preview both come from the stored message, and the device part "/desk" is dropped
  // from the name.
  EXPECT_EQ(last().reply, (ReplyRef{"orig", "carol@home.test", "the original words"}));

  // A message this device never saw: the sender's id and preview (cut to 141 characters) as the
  // sender's claim, and no name: "carol" would be a byline nobody checked.
  auto u = text("r2");
  std::string long_preview;
  for (int i = 0; i < 150; ++i) long_preview += "\u00e9";
  u.reply = ReplyRef{"unseen", "carol@home.test", long_preview};
  apply(u);
  ASSERT_TRUE(last().reply);
  EXPECT_EQ(last().reply->id, "unseen");
  EXPECT_EQ(last().reply->from, "");
  EXPECT_EQ(last().reply->preview.size(), 141u * 2);
}

TEST_F(ApplyText, ThreadIdsAndOneLevelDeep) {
  add("c1", msg("root"));
  auto nested = msg("inner");
  nested.thread = "root";
  add("c1", nested);
  struct Case {
    std::string thread;
    std::optional<std::string> stored;
  };
  // An id may have up to 64 letters, digits, '-' or '_'. A bad one costs the message only its
  // thread, not its place in the list. The root need not be stored: "Ab-9_" is kept although no
  // message has that id.
  const Case cases[] = {
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), std::nullopt},
      {"a/b", std::nullopt},
      {"a.b", std::nullopt},
      {"a b", std::nullopt},
      {"Ab-9_", "Ab-9_"},
      {"inner", "root"},  // a reply inside a thread lands in that thread
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thread);
    auto t = text("th" + std::to_string(n++));
    t.thread = c.thread;
    apply(t);
    EXPECT_EQ(last().thread, c.stored);
  }
  // "inner" also belongs to this thread but went in through add, which raises no count.
  EXPECT_EQ(state.messages.find("c1", "root")->replies, 1u);  // the one reply applied here
}

TEST_F(ApplyText, ThreadReplyCounts) {
  add("c1", msg("root"));
  for (int i = 0; i < 3; ++i) {
    auto t = text("rep" + std::to_string(i));
    t.thread = "root";
    apply(t);
  }
  EXPECT_EQ(state.messages.find("c1", "root")->replies, 3u);
  // A root arriving after its replies counts them itself.
  auto late = text("late-root");
  auto child = msg("child");
  child.thread = "late-root";
  add("c1", child);
  // Nothing has counted the child so far, so the 1 must come from looking through the stored
  // messages when the root arrives.
  apply(late);
  EXPECT_EQ(state.messages.find("c1", "late-root")->replies, 1u);
}

TEST_F(ApplyText, ThreadCountsGoToTheFirstRootAndNeverToTheMessageItself) {
  // Two stored messages share the root's id: the first in list order is the root.
  add("c1", msg("root"));
  add("c1", msg("root"));
  // A reply whose given root is itself a reply, stored after the real root it points to.
  auto deep = msg("deep");
  deep.thread = "late";
  add("c1", deep);
  add("c1", msg("late"));

  struct Case {
    std::string id, thread;
    std::optional<std::string> stored;
    std::uint32_t own_replies;
  };
  // For "a2" the given root "deep" is a reply, so its own thread "late" is used. That root stands
  // after "deep" in the list, so a search ending at "deep" would miss it. "self" keeps its thread
  // but does not count as a reply to itself.
  const Case cases[] = {
      {"a1", "root", "root", 0},
      {"self", "self", "self", 0},  // a thread naming the message itself
      {"a2", "deep", "late", 0},    // lands in the thread of "late", found after "deep"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto t = text(c.id);
    t.thread = c.thread;
    apply(t);
    EXPECT_EQ(last().thread, c.stored);
    EXPECT_EQ(last().replies, c.own_replies);
  }
  // Positions 0 to 3 are the two roots, "deep" and "late"; the three applied messages follow them.
  const auto list = state.messages.list("c1");
  EXPECT_EQ(list[0].replies, 1u);  // a1
  EXPECT_EQ(list[1].replies, 0u);
  EXPECT_EQ(list[3].replies, 1u);  // a2; "deep" was added directly, uncounted
}

TEST_F(ApplyText, MentionLists) {
  std::vector<std::string> fifty, fifty_one;
  // Built in falling order, u49 down to u0, so the sorted result below cannot come from the input
  // order.
  for (int i = 0; i < 50; ++i) fifty.push_back("u" + std::to_string(49 - i) + "@home.test");
  fifty_one = fifty;
  fifty_one.push_back("me@home.test");
  auto t = text("m1");
  t.mentions = fifty;
  t.mentions.push_back(fifty.front());  // a repeat
  // Fifty names plus a repeat make 51; removing one leaves 50 entries, within the limit, with 49
  // distinct.
  t.mentions.erase(t.mentions.begin() + 1);
  apply(t);
  auto sorted = last().mentions;
  EXPECT_TRUE(std::ranges::is_sorted(sorted));
  EXPECT_EQ(sorted.size(), 49u);

  auto u = text("m2");
  u.mentions = fifty_one;
  apply(u);
  // Fifty-one names drop the whole list instead of shortening it, so the account named last is not
  // counted as mentioned.
  EXPECT_TRUE(last().mentions.empty());
  EXPECT_FALSE(last().mentions_me);
}

TEST_F(ApplyText, MentionsOfTheAccount) {
  auto& ch = conv("chan", ConvKind::channel);
  // Ties the channel to the workspace whose groups are set up below, so that "@devs" can be looked
  // up.
  ch.team = "ws1";
  auto& rules = workspace("ws1");
  rules.channels["chan"] = ChannelRules{};
  rules.groups["devs"] = {"bob@home.test", "me@home.test"};
  rules.groups["ops"] = {"bob@home.test"};
  state.ws.prefs.keywords = {"Deploy"};
  struct Case {
    std::vector<std::string> mentions;
    std::string body;
    bool me;
  };
  // Group names must match in case, so "@Devs" finds nothing. Keywords ignore case but match whole
  // words: "Deploy" is found in "deploy!" and not in "redeploy".
  const Case cases[] = {
      {{"*"}, "x", true},
      {{"me@home.test"}, "x", true},
      {{"@devs"}, "x", true},
      {{"@ops"}, "x", false},
      {{"@Devs"}, "x", false},
      {{"@nobody"}, "x", false},
      {{"bob@home.test"}, "time to deploy!", true},  // a keyword counts
      {{}, "redeploy", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + (c.mentions.empty() ? "" : c.mentions.front()));
    const auto before = state.conversations["chan"].mentions;
    auto t = text("me" + std::to_string(n++), c.body);
    t.mentions = c.mentions;
    apply(t, "chan");
    EXPECT_EQ(last("chan").mentions_me, c.me);
    EXPECT_EQ(state.conversations["chan"].mentions, before + (c.me ? 1 : 0));
  }
  // The account's own messages never mention it.
  auto own = text("own", "deploy");
  own.mentions = {"*"};
  apply(own, "chan", kMyDevice);
  EXPECT_FALSE(last("chan").mentions_me);
}

TEST_F(ApplyText, TaskRequests) {
  state.ws.prefs.systems["bot@home.test"] = SystemGrant{};
  state.contacts["bot@home.test"] = Contact{"bot@home.test", {}, false};

  auto from_stranger = text("q1");
  from_stranger.request = request();
  // Without a grant the request is removed, and the stored message keeps the reason instead.
  apply(from_stranger);
  EXPECT_FALSE(last().request);
  EXPECT_EQ(last().request_blocked, "bob@home.test is not an allowed system");

  auto from_bot = text("q2");
  from_bot.request = request();
  auto events = apply(from_bot, "c1", "bot@home.test/agent");
  ASSERT_TRUE(last().request);
  EXPECT_EQ(last().request->options[1].style, "default");  // sanitised
  // The stored copy has no block, while the copy in the event carries the notice that the sender
  // is unverified. Code that reads only the stored message will not find that notice.
  EXPECT_FALSE(last().request_blocked);
  auto shown = events_of<ClientEvent::Message>(events);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].message->request_blocked,
            "bot@home.test is not verified on this device: compare safety numbers to answer");

  auto malformed = text("q3");
  malformed.request = request();
  malformed.request->task = "Bad Task";
  apply(malformed, "c1", "bot@home.test/agent");
  EXPECT_FALSE(last().request);
  EXPECT_EQ(last().request_blocked, "a malformed task request was shown as text");
  EXPECT_EQ(last().body, "hi there");
}

TEST_F(ApplyText, SystemGate) {
  struct Case {
    bool granted, contact, verified, changed;
    SystemGate::Kind kind;
    std::string refusal;
  };
  const std::string unverified =
      "bot@home.test is not verified on this device: compare safety numbers to answer";
  // The grant is tested first, so a verified contact without one is not_granted with no refusal
  // text. An unknown contact and an unverified one get the same refusal. A changed key refuses
  // even when the contact is marked verified.
  const Case cases[] = {
      {false, true, true, false, SystemGate::Kind::not_granted, ""},
      {true, false, false, false, SystemGate::Kind::refused, unverified},
      {true, true, true, true, SystemGate::Kind::refused,
       "bot@home.test's keys changed: compare safety numbers and verify them again to answer"},
      {true, true, true, false, SystemGate::Kind::allowed, ""},
      {true, true, false, false, SystemGate::Kind::refused, unverified},
  };
  for (const auto& c : cases) {
    State s;
    if (c.granted) s.ws.prefs.systems["bot@home.test"] = SystemGrant{};
    if (c.contact) {
      Contact k{"bot@home.test", {}, c.verified};
      // c.changed fills the optional last member, the only difference between the refused row with
      // changed keys and the allowed one.
      k.devices["bot@home.test/agent"] =
          PinnedDevice{"a2V5", 1, c.changed ? std::optional<std::string>("bmV3") : std::nullopt};
      s.contacts["bot@home.test"] = k;
    }
    EXPECT_EQ(system_gate(s, "bot@home.test"), (SystemGate{c.kind, c.refusal}));
  }
}

TEST_F(ApplyText, OwnOtherDeviceMovesOnlyTheTime) {
  state.conversations["c1"].last_ts = 5;
  auto events = apply(text("o1"), "c1", "me@home.test/desktop");
  // The sender is another device of the same user, so the match is on the user and not on the
  // device in state.device_id.
  EXPECT_TRUE(last().mine);
  EXPECT_EQ(state.conversations["c1"].unread, 0u);
  EXPECT_TRUE(state.rich.receipts.pending_delivered.empty());
  EXPECT_TRUE(events_of<ClientEvent::Notify>(events).empty());
  // The conversation moves to the arrival time, kNow, not to the message's own ts of kNow - 1000.
  EXPECT_EQ(state.conversations["c1"].last_ts, kNow);
}

TEST_F(ApplyText, ReceiptQueueAndCounters) {
  auto& pending = state.rich.receipts.pending_delivered["c1"];
  // Starts one short of the limit of 2000: k1 fills the queue and k2 is left out, so a full queue
  // keeps its old entries and refuses new ones.
  for (int i = 0; i < 1999; ++i) pending.insert("p" + std::to_string(i));
  apply(text("k1"));
  apply(text("k2"));
  EXPECT_EQ(pending.size(), 2000u);
  EXPECT_TRUE(pending.contains("k1"));
  EXPECT_FALSE(pending.contains("k2"));

  state.rich.receipts.settings.conversations["c1"].delivered = false;
  // This ends the life of the set that pending refers to, so the lines below go through state and
  // must not use pending.
  state.rich.receipts.pending_delivered.clear();
  apply(text("k3"));
  EXPECT_TRUE(state.rich.receipts.pending_delivered.empty());

  state.conversations["c1"].unread = std::numeric_limits<std::uint32_t>::max();
  apply(text("k4"));
  // The counter stays at its largest value; wrapping round would show 0 unread.
  EXPECT_EQ(state.conversations["c1"].unread, std::numeric_limits<std::uint32_t>::max());
}

TEST_F(ApplyText, UnknownConversationStoresAndQueuesOnly) {
  auto events = apply(text("u1"), "nowhere");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events_of<ClientEvent::Message>(events).size(), 1u);
  EXPECT_EQ(state.messages.list("nowhere").size(), 1u);
  EXPECT_TRUE(state.rich.receipts.pending_delivered["nowhere"].contains("u1"));
  // Uses contains because operator[] would create the very entry whose absence is being checked.
  EXPECT_FALSE(state.conversations.contains("nowhere"));
}

TEST_F(ApplyText, DirectMessageNotifiesLoudly) {
  conv("d1", ConvKind::direct);
  auto events = apply(text("n1"), "d1");
  ASSERT_EQ(events.size(), 2u);
  // The order is part of the check: the message event comes first and the notification second, and
  // std::get throws if the kinds are swapped.
  EXPECT_EQ(std::get<ClientEvent::Notify>(events[1].value),
            (ClientEvent::Notify{"d1", "n1", true, "message"}));
  EXPECT_EQ(*std::get<ClientEvent::Message>(events[0].value).message, last("d1"));
}

TEST_F(ApplyText, BadAttachmentIsDroppedAndTheTextKept) {
  auto t = text("f1");
  t.att = Attachment{};
  t.att->id = "../../etc/passwd";
  // The helper also checks that apply_text succeeds, so a bad attachment must not become an error
  // for the whole message.
  apply(t);
  EXPECT_FALSE(last().att);
  EXPECT_EQ(last().body, "hi there");
}

}  // namespace
}  // namespace ops_test
