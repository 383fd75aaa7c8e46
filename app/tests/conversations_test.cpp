// The read commands over stored conversations, messages and contacts, without a server.
#include "app/lib/conversations.hpp"

#include <gtest/gtest.h>

#include "app/lib/views.hpp"
#include "bip39/mnemonic.hpp"
#include "local_support.hpp"
#include "zolt_client/records/message/message.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state_ops/keeping.hpp"
#include "zolt_proto/clock.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/safety.hpp"

namespace {

using app_test::ids_of;
using app_test::LocalDevice;
using app_test::msg;
using zolt_client::ConversationInfo;
using zolt_client::ConvKind;
using zolt_client::Message;
using zolt_client::State;

// Sets `active` because a conversation record here normally stands for a live one; cases about a
// left group clear it again. `team` stays unset until a test fills it.
ConversationInfo conv(std::string id, std::uint64_t last_ts, ConvKind kind = ConvKind::group) {
  ConversationInfo c;
  c.id = std::move(id);
  c.last_ts = last_ts;
  c.kind = kind;
  c.active = true;
  return c;
}

using app_test::bad;

// Sorted by `last_ts` downwards, then by id upwards: 9 gives c4, the three with 5 give c0, c2, c3,
// and 0 puts c1 last. The insertion order differs from both, so it cannot produce the result by
// chance.
TEST(ConversationsCommand, NewestFirstEqualTimesInIdOrder) {
  LocalDevice d;
  for (auto c : {conv("c3", 5), conv("c1", 0), conv("c4", 9), conv("c2", 5), conv("c0", 5)})
    d.state().conversations[c.id] = c;
  EXPECT_EQ(ids_of(d.ok("conversations")), (std::vector<std::string>{"c4", "c0", "c2", "c3", "c1"}));
}

// A channel's `team` is shown only while it points to a stored, active group of kind team, and,
// once that workspace has a log with a non-empty chain, only if the log lists the channel. The
// check shapes the answer alone; the stored reference stays as it was.
TEST(ConversationsCommand, WorkspaceReferencesChecked) {
  LocalDevice d;
  State& st = d.state();
  // w1: active team group, no log; w2: established log listing only ch2a; w3: inactive group;
  // w4: a plain group rather than the workspace's own; w5: stored log whose chain is empty.
  auto with_team = [](ConversationInfo c, std::string team) {
    // `c` is a copy, so the record passed in is not altered and the result can go straight into a
    // table.
    c.team = std::move(team);
    return c;
  };
  for (auto c :
       {with_team(conv("w1", 1, ConvKind::team), "w1"), with_team(conv("w2", 1, ConvKind::team), "w2"),
        conv("w3", 1, ConvKind::team), conv("w4", 1, ConvKind::group), conv("w5", 1, ConvKind::team)})
    st.conversations[c.id] = c;
  st.conversations["w3"].active = false;
  // One entry in the chain is enough to make the log count as established. From then on its
  // channel list decides, which is why ch2a keeps its team and ch2b loses it.
  st.teams.log.logs["w2"].chain = {"r0"};
  st.teams.log.logs["w2"].state.channels["ch2a"] = {};
  // An entry exists but its chain is empty. It must be treated like w1, which has no entry, so ch5
  // keeps its team although no channel is listed.
  st.teams.log.logs["w5"] = {};
  const std::pair<ConversationInfo, bool> cases[] = {
      {with_team(conv("ch1", 2, ConvKind::channel), "w1"), true},    // no established log
      {with_team(conv("ch2a", 2, ConvKind::channel), "w2"), true},   // listed by the log
      {with_team(conv("ch2b", 2, ConvKind::channel), "w2"), false},  // not listed
      {with_team(conv("ch3", 2, ConvKind::channel), "w3"), false},   // group no longer active
      {with_team(conv("ch4", 2, ConvKind::channel), "w4"), false},   // not a workspace's group
      {with_team(conv("ch5", 2, ConvKind::channel), "w5"), true},    // log with an empty chain
      {with_team(conv("ch6", 2, ConvKind::channel), "w9"), false},   // group not stored
  };
  for (const auto& [c, keeps] : cases) st.conversations[c.id] = c;
  const nlohmann::json list = d.ok("conversations");
  // Keyed by id so that the checks below do not depend on the order of the list.
  std::map<std::string, nlohmann::json> by_id;
  for (const auto& c : list) by_id[c["id"]] = c;
  for (const auto& [c, keeps] : cases) {
    // A missing key and a null both count as having no team.
    const bool has = by_id[c.id].contains("team") && !by_id[c.id]["team"].is_null();
    EXPECT_EQ(has, keeps) << c.id;
    // Guards against cleaning the stored record while building the view: ch2b, for instance, must
    // still name w2 after the call.
    EXPECT_EQ(st.conversations[c.id].team, c.team) << "stored record changed: " << c.id;
  }
  // The workspace's own groups keep naming themselves, with or without an established log.
  EXPECT_EQ(by_id["w1"]["team"], "w1");
  EXPECT_EQ(by_id["w2"]["team"], "w2");
}

TEST(ConversationsCommand, NotSignedIn) {
  LocalDevice d;
  d.backend.state().session.reset();
  EXPECT_EQ(d.call("conversations"), bad("not signed in"));
  EXPECT_EQ(d.call("messages", {{"conversation", "c1"}}), bad("not signed in"));
  EXPECT_EQ(d.call("contacts"), bad("not signed in"));
  EXPECT_EQ(d.call("activity"), bad("not signed in"));
}

// A conversation without messages and an id nobody knows give the same empty list, not an error.
// Only leaving out the `conversation` key is refused.
TEST(MessagesCommand, UnknownOrEmptyIsAnEmptyList) {
  LocalDevice d;
  d.state().conversations["c1"] = conv("c1", 1);
  EXPECT_EQ(d.call("messages", {{"conversation", "c1"}}), "[]");
  EXPECT_EQ(d.call("messages", {{"conversation", "nope"}}), "[]");
  // Messages of an id without a conversation record are still answered.
  d.state().messages.set("orphan", {msg("m1", 1)});
  EXPECT_EQ(ids_of(d.ok("messages", {{"conversation", "orphan"}})), std::vector<std::string>{"m1"});
  EXPECT_EQ(d.call("messages", {}).error(),
            "invalid args `conversation` for command `messages`: command messages missing required key "
            "conversation");
}

// The messages an event names, asked by id: only those, in the order asked, each once; an id the
// chat does not hold (deleted, expired, another chat's) is left out.
TEST(MessagesCommand, NamedIdsOnly) {
  LocalDevice d;
  State& st = d.state();
  const std::uint64_t now = zolt_client::now_ms();
  // Ended one millisecond ago, so it is still in the store when the call begins and must be kept
  // out even when asked for by id.
  Message expired = msg("gone", now - 10'000);
  expired.expires_ms = now - 1;
  st.messages.set("c1", {msg("m1", 1, "one"), msg("m2", 2, "two"), expired, msg("m3", 3, "three")});
  // x1 exists, but in another chat. Asking c1 for it must give nothing, so the ids are looked up
  // within the named conversation only.
  st.messages.set("c2", {msg("x1", 1)});
  const std::pair<nlohmann::json, std::vector<std::string>> cases[] = {
      {nlohmann::json::array({"m2"}), {"m2"}},
      {nlohmann::json::array({"m3", "m1"}), {"m3", "m1"}},
      {nlohmann::json::array({"m1", "m1", "m2"}), {"m1", "m2"}},
      {nlohmann::json::array({"nope", "m3"}), {"m3"}},
      {nlohmann::json::array({"x1"}), {}},
      {nlohmann::json::array({"gone"}), {}},
      {nlohmann::json::array(), {}},
  };
  for (const auto& [ids, want] : cases) {
    const nlohmann::json list = d.ok("messages", {{"conversation", "c1"}, {"ids", ids}});
    EXPECT_EQ(ids_of(list), want) << ids.dump();
  }
  EXPECT_EQ(d.ok("messages", {{"conversation", "c1"}, {"ids", {"m2"}}})[0]["body"], "two");
  // null is no list: the whole chat, as without the key
  EXPECT_EQ(ids_of(d.ok("messages", {{"conversation", "c1"}, {"ids", nullptr}})),
            (std::vector<std::string>{"m1", "m2", "m3"}));
  // A single string is not taken as a list of one; the call fails instead.
  EXPECT_EQ(d.call("messages", {{"conversation", "c1"}, {"ids", "m1"}}).error().code(), "invalid_args");
}

// The answer is a prepared copy: attachment keys are emptied and the reason why a request cannot
// be answered is worked out anew. Expiry is different, as it removes the message from the store
// itself.
TEST(MessagesCommand, ExpiredGoneKeysEmptiedRequestsExplained) {
  LocalDevice d;
  State& st = d.state();
  const std::uint64_t now = zolt_client::now_ms();
  Message expired = msg("gone", now - 10'000);
  expired.expires_ms = now - 1;
  Message file = msg("file", now - 5);
  file.att.emplace();
  file.att->id = std::string(64, 'a');
  file.att->key = "c2VjcmV0";
  file.att->name = "a.txt";
  Message theirs = msg("ask", now - 4);
  // Carries both a request and an old reason. As the sender is not among the allowed systems, the
  // view must replace "stored reason" with a current one.
  theirs.request.emplace();
  theirs.request_blocked = "stored reason";
  // Identical apart from id and `mine`, which shows that the reason is recomputed for requests
  // from others only; one's own keeps the stored text.
  Message mine = theirs;
  mine.id = "own";
  mine.mine = true;
  st.messages.set("c1", {expired, file, theirs, mine});
  const nlohmann::json list = d.ok("messages", {{"conversation", "c1"}});
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"file", "ask", "own"}));
  EXPECT_EQ(list[0]["att"]["key"], "");
  EXPECT_EQ(list[0]["att"]["name"], "a.txt");
  EXPECT_EQ(list[1]["request_blocked"], "bob@h.x is not an allowed system");
  EXPECT_EQ(list[2]["request_blocked"], "stored reason");
  // The stored list lost the expired message but keeps the key and the stored reason.
  ASSERT_EQ(st.messages.list("c1").size(), 3u);
  EXPECT_EQ(st.messages.list("c1")[0].att->key, "c2VjcmV0");
  EXPECT_EQ(st.messages.list("c1")[1].request_blocked, "stored reason");
  EXPECT_FALSE(d.saved());  // the sweep reaches the file with a later save
}

// The expiry time is `expires_ms` if set, else `ts` plus `ttl` seconds. For "t" that is 1000 + 5 *
// 1000 = 6000: still there at 5999, gone at 6000, so reaching the time is enough.
TEST(ExpirySweep, TimesRepliesAndFiles) {
  State st;
  Message by_ttl = msg("t", 1000);
  by_ttl.ttl = 5;
  Message by_expiry = msg("e", 1000);
  by_expiry.ttl = 1;  // judged by expires_ms alone
  // Its `ttl` of 1 would end it at 2000. That it survives 5999 and 6000 and goes at 7000 proves
  // that `expires_ms` takes precedence.
  by_expiry.expires_ms = 7000;
  Message forever = msg("f", 0);
  Message huge = msg("h", UINT64_MAX - 10);
  huge.ttl = UINT64_MAX / 1000;  // the sum overflows: never expires
  Message reply = msg("r", 2000);
  // Quotes "t", which expires first. The reply itself has no expiry and must outlive the message
  // it quotes.
  reply.reply = zolt_client::ReplyRef{"t", "bob@h.x", "quoted"};
  st.messages.set("c1", {by_ttl, by_expiry, forever, huge, reply});

  // The sweep takes no time argument, so the test moves the time through this object.
  zolt_proto::FixedClock clock(5999);
  zolt_client::expire_before_view(st);
  EXPECT_EQ(st.messages.list("c1").size(), 5u);
  clock.set_ms(6000);
  zolt_client::expire_before_view(st);
  ASSERT_EQ(st.messages.list("c1").size(), 4u);
  // What remains is e, f, h, r in the old order, which puts the reply at index 3. It keeps the id
  // of the quoted message and loses only the preview text.
  EXPECT_EQ(st.messages.list("c1")[0].id, "e");
  EXPECT_EQ(st.messages.list("c1")[3].reply->preview, "");  // the quote of the removed message emptied
  EXPECT_EQ(st.messages.list("c1")[3].reply->id, "t");
  clock.set_ms(7000);
  zolt_client::expire_before_view(st);
  EXPECT_EQ(st.messages.list("c1").size(), 3u);
}

// When expired messages go, uploaded files of this device's own are queued for deletion. "a" and
// "b" name the same file, which must be queued once; the file of "c" belongs to somebody else and
// is not queued.
TEST(ExpirySweep, OwnUploadsQueuedOnceOthersNot) {
  State st;
  auto with_file = [](std::string id, char digit, bool owner) {
    Message m = msg(std::move(id), 1);
    // Already past at the clock value 10 used below, so one sweep removes all three messages.
    m.expires_ms = 1;
    m.att.emplace();
    m.att->id = std::string(64, digit);
    m.att->owner = owner;
    return m;
  };
  st.messages.set("c1", {with_file("a", 'a', true), with_file("b", 'a', true), with_file("c", 'b', false)});
  zolt_proto::FixedClock clock(10);
  zolt_client::expire_before_view(st);
  EXPECT_TRUE(st.messages.list("c1").empty());
  EXPECT_EQ(st.rich.blob_deletes, std::vector<std::string>{std::string(64, 'a')});
}

// Checks run in order: the sender's account must be an allowed system, then a verified contact,
// then one without a pending key change. The first that fails gives the reason; if none fails
// there is no reason.
TEST(RequestBlock, ReasonsBySenderState) {
  State st;
  st.ws.prefs.systems["sys@h.x"] = {};
  st.ws.prefs.systems["new@h.x"] = {};
  st.ws.prefs.systems["chg@h.x"] = {};
  st.ws.prefs.systems["ok@h.x"] = {};
  st.contacts["new@h.x"].verified = false;
  st.contacts["chg@h.x"].verified = true;
  // Verified, but one device has a new key waiting. That alone blocks the answer, with a wording
  // of its own.
  st.contacts["chg@h.x"].devices["chg@h.x/a"].changed_to = "key";
  st.contacts["ok@h.x"].verified = true;
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"out@h.x/d", "out@h.x is not an allowed system"},
      {"sys@h.x/d", "sys@h.x is not verified on this device: compare safety numbers to answer"},
      {"new@h.x/d", "new@h.x is not verified on this device: compare safety numbers to answer"},
      {"chg@h.x/d", "chg@h.x's keys changed: compare safety numbers and verify them again to answer"},
      {"ok@h.x/d", std::nullopt},
      {"not an identity", " is not an allowed system"},
  };
  for (const auto& [from, want] : cases) {
    Message m = msg("m", 1);
    // `from` names a device, while the reasons name the account before the slash. Text that is no
    // identity yields an empty account, hence the expected reason that starts with a space.
    m.from = from;
    m.request.emplace();
    m.request_blocked = "old";
    EXPECT_EQ(app::for_page(st, m).request_blocked, want) << from;
  }
  Message plain = msg("m", 1);
  plain.request_blocked = "kept";
  EXPECT_EQ(app::for_page(st, plain).request_blocked, "kept");  // no request: left alone
}

TEST(ContactsCommands, ListVerifyAndAcceptKeyChange) {
  LocalDevice d;
  EXPECT_EQ(d.call("contacts"), "[]");
  State& st = d.state();
  // Fields in order: account, devices, verified. zed is stored first, yet bob comes first in the
  // answer, which is sorted by account.
  st.contacts["zed@h.x"] = {"zed@h.x", {}, false};
  st.contacts["bob@h.x"] = {
      "bob@h.x", {{"bob@h.x/a", {"a2V5QQ==", 5, "a2V5Qg=="}}, {"bob@h.x/b", {"a2V5Qw==", 6, {}}}}, true};
  // Compared as text, so the order of the keys within each object and the explicit null for a
  // missing `changed_to` are fixed too.
  EXPECT_EQ(
      d.call("contacts"),
      R"([{"account":"bob@h.x","devices":{"bob@h.x/a":{"mls_key":"a2V5QQ==","first_seen":5,)"
      R"("changed_to":"a2V5Qg=="},"bob@h.x/b":{"mls_key":"a2V5Qw==","first_seen":6,"changed_to":null}},)"
      R"("verified":true},{"account":"zed@h.x","devices":{},"verified":false}])");

  EXPECT_EQ(d.call("set_verified", {{"account", "Bob@h.x"}, {"verified", true}}), bad("not found"));
  EXPECT_FALSE(d.saved());
  EXPECT_EQ(d.call("set_verified", {{"account", "zed@h.x"}, {"verified", true}}), "null");
  EXPECT_TRUE(st.contacts["zed@h.x"].verified);
  EXPECT_TRUE(d.saved());
  EXPECT_EQ(d.call("set_verified", {{"account", "zed@h.x"}, {"verified", "yes"}}).error(),
            "invalid args `verified` for command `set_verified`: invalid type: string \"yes\", expected a "
            "boolean");

  // Accepting moves the pending key into `mls_key` and clears `changed_to`, while `first_seen`
  // stays 5. Device b has nothing pending and keeps its key. The contact loses its verified mark,
  // because the comparison was made with the old key.
  EXPECT_EQ(d.call("accept_key_change", {{"account", "bob@h.x"}}), "null");
  const auto& bob = st.contacts["bob@h.x"];
  EXPECT_EQ(bob.devices.at("bob@h.x/a").mls_key, "a2V5Qg==");
  EXPECT_EQ(bob.devices.at("bob@h.x/a").changed_to, std::nullopt);
  EXPECT_EQ(bob.devices.at("bob@h.x/a").first_seen, 5u);
  EXPECT_EQ(bob.devices.at("bob@h.x/b").mls_key, "a2V5Qw==");
  EXPECT_FALSE(bob.verified);
  // Without a pending change the mark still goes.
  EXPECT_EQ(d.call("accept_key_change", {{"account", "zed@h.x"}}), "null");
  EXPECT_FALSE(st.contacts["zed@h.x"].verified);
  EXPECT_EQ(d.call("accept_key_change", {{"account", "nobody@h.x"}}), bad("not found"));
}

// The mark is set in memory before the save is tried. A caller that sees the storage error must
// not conclude that nothing changed.
TEST(ContactsCommands, AFailedSaveFailsButKeepsTheChange) {
  LocalDevice d;
  d.state().contacts["zed@h.x"] = {"zed@h.x", {}, false};
  d.state().file.reset();
  EXPECT_EQ(d.call("set_verified", {{"account", "zed@h.x"}, {"verified", true}}),
            bad("storage: no state file"));
  EXPECT_TRUE(d.state().contacts["zed@h.x"].verified);
}

// Pinned keys are stored as base64 text, while the safety functions take raw bytes; this turns the
// readable test keys into the stored form.
std::string b64(std::string_view s) {
  return zolt_proto::b64_encode(crypto::Bytes(s.begin(), s.end()));
}

// Number and words are computed from this device's key and the contact's pinned keys. Pending keys
// do not count until accepted, and an entry that is not base64 is skipped without failing the
// command.
TEST(SafetyCommands, PinnedKeysDecideTheNumber) {
  LocalDevice d;
  State& st = d.state();
  const std::string k1(32, 'x'), k2(32, 'y'), k3(32, 'z');
  // Device names sort opposite to their keys: the order of pinning does not matter.
  st.contacts["bob@h.x"] = {"bob@h.x",
                            {{"bob@h.x/a", {b64(k2), 1, b64(k3)}},
                             {"bob@h.x/b", {b64(k1), 1, {}}},
                             {"bob@h.x/c", {"not base64!", 1, {}}}},
                            false};
  const crypto::Bytes mine = st.mls->signature_public_key();
  // Works out the expected value directly from the given raw keys and holds both commands against
  // it, so `digits` and `safety_number` must also agree with each other. Of the 18 words only the
  // first and last are compared, which is enough to catch a reversed or shifted list.
  auto expect_number = [&](std::vector<std::string> keys) {
    zolt_proto::SafetySide me{"ann@h.x", {mine}}, bob{"bob@h.x", {}};
    for (const auto& k : keys) bob.keys.emplace_back(k.begin(), k.end());
    const std::string want = zolt_proto::safety_number(me, bob);
    EXPECT_EQ(d.ok("safety_number", {{"account", "bob@h.x"}}), want);
    const nlohmann::json code = d.ok("safety_code", {{"account", "bob@h.x"}});
    EXPECT_EQ(code["digits"], want);
    ASSERT_EQ(code["words"].size(), 18u);
    const auto idx = zolt_proto::safety_words(me, bob);
    EXPECT_EQ(code["words"][0], std::string(bip39::english_words()[idx[0]]));
    EXPECT_EQ(code["words"][17], std::string(bip39::english_words()[idx[17]]));
  };
  // By device name the keys would come as k2, k1; here they are given as k1, k2 and the result
  // must be equal.
  expect_number({k1, k2});  // the pinned key, not the pending one; the bad one left out
  ASSERT_EQ(d.call("accept_key_change", {{"account", "bob@h.x"}}), "null");
  // Device a now holds k3 in place of k2, so the number changes with the accepted key.
  expect_number({k3, k1});

  // A contact without any device still gets a full code and is not treated as unknown.
  st.contacts["empty@h.x"] = {"empty@h.x", {}, false};
  EXPECT_EQ(d.ok("safety_code", {{"account", "empty@h.x"}})["words"].size(), 18u);
  d.state().messages.set("c1", {msg("m", 1)});
  EXPECT_EQ(d.call("safety_number", {{"account", "eve@h.x"}}), bad("not found"));
  EXPECT_EQ(d.call("safety_code", {{"account", "eve@h.x"}}), bad("not found"));
}

// Lists others' mentions of this user and others' reactions to this user's own messages, by time
// downwards. A message of one's own is not listed as a mention, even when it is marked as one.
TEST(ActivityFeed, MentionsAndReactionsNewestFirst) {
  State st;
  st.device_id = "ann@h.x/desk-000001";
  for (auto id : {"c1", "c2"}) st.conversations[id] = conv(id, 1);
  Message mention = msg("men", 50);
  mention.mentions_me = true;
  Message own_mention = msg("own", 60);
  own_mention.mentions_me = true;
  own_mention.mine = true;
  own_mention.reactions["ann@h.x"] = {"👍", 70};   // own reaction: never listed
  own_mention.reactions["bob@h.x"] = {"🎉", 40};   // equal to the watermark: read
  own_mention.reactions["carl@h.x"] = {"❤", 41};  // above it: unread
  Message read = msg("read", 40);
  // The newest read message of c1, so it sets the watermark to 40. The own message at 60 does not
  // raise it, otherwise the reaction at 41 would count as read.
  read.read = true;
  Message others = msg("oth", 30);
  others.reactions["carl@h.x"] = {"👍", 90};  // on someone else's message: nothing
  Message bad_from = msg("bad", 50);
  bad_from.mentions_me = true;
  // Not a readable identity: the mention is still listed, with an empty account.
  bad_from.from = "nobody";
  st.messages.set("c1", {mention, own_mention, read, others});
  st.messages.set("c2", {bad_from});
  st.messages.set("c9", {mention});  // no conversation record: nothing
  const auto feed = app::activity_feed(st, 200);
  // A reaction carries its own time, 41 or 40, not the 60 of the message it belongs to. The two
  // mentions at 50 are tied and come out with c1 before c2. The last field tells whether the item
  // is unread.
  const std::vector<app::ActivityItem> want = {
      {"c1", "men", app::ActivityKind::mention, "bob@h.x", "", 50, true},
      {"c2", "bad", app::ActivityKind::mention, "", "", 50, true},
      {"c1", "own", app::ActivityKind::reaction, "carl@h.x", "❤", 41, true},
      {"c1", "own", app::ActivityKind::reaction, "bob@h.x", "🎉", 40, false},
  };
  EXPECT_EQ(feed, want);
}

// 250 mentions with times 0 to 249 and a limit of 200 leave 249 down to 50: the oldest are cut,
// although they were stored first.
TEST(ActivityFeed, KeepsTheNewest) {
  State st;
  st.conversations["c1"] = conv("c1", 1);
  for (int i = 0; i < 250; ++i) {
    Message m = msg("m" + std::to_string(i), static_cast<std::uint64_t>(i));
    m.mentions_me = true;
    st.messages.append("c1", m);
  }
  const auto feed = app::activity_feed(st, app::kActivityLimit);
  ASSERT_EQ(feed.size(), 200u);
  EXPECT_EQ(feed.front().ts, 249u);
  EXPECT_EQ(feed.back().ts, 50u);
  EXPECT_EQ(app::activity_feed(st, 100000).size(), 250u);  // below the cap of 500
}

// Splits at Unicode white space, including the no-break space and the ideographic space, so text
// made of such characters alone gives no terms. Lower-casing may lengthen a term: U+0130 becomes
// two code points, which a character-by-character mapping could not give.
TEST(SearchTerms, TrimSplitAndFullLowerCase) {
  EXPECT_EQ(app::search_terms("  Hello\u00a0WORLD\t x "), (std::vector<std::string>{"hello", "world", "x"}));
  EXPECT_EQ(app::search_terms("\u0130STANBUL"), std::vector<std::string>{"i\u0307stanbul"});  // full mapping
  EXPECT_EQ(app::search_terms("\u212a"), std::vector<std::string>{"k"});                      // Kelvin sign
  EXPECT_EQ(app::search_terms(" \u3000 "), std::vector<std::string>{});
}

// Every term must occur, in any order and case, in the body or the attachment name. System lines,
// deleted messages and chats without a conversation record are left out, although their text would
// match here.
TEST(SearchCommand, MatchesEveryTermNewestFirst) {
  LocalDevice d;
  State& st = d.state();
  for (auto id : {"c1", "c2"}) st.conversations[id] = conv(id, 1);
  Message both = msg("both", 10, "Lunch at noon");
  Message one = msg("one", 20, "lunch tomorrow");
  Message caps = msg("caps", 30, "NOON LUNCH");
  Message file = msg("file", 40, "");
  file.att.emplace();
  file.att->name = "lunch-noon.pdf";
  file.att->key = "c2VjcmV0";
  Message sys = msg("sys", 50, "lunch noon");
  sys.system = "lunch noon";
  Message del = msg("del", 60, "lunch noon");
  del.deleted = true;
  // The two terms are found in different fields, so the match must be judged over both together
  // and not for each field alone.
  Message split = msg("split", 5, "at lunch");  // "lunch" ends the body, "noon" starts the name
  split.att.emplace();
  split.att->name = "noon.png";
  st.messages.set("c1", {both, one, caps, sys, del, split});
  st.messages.set("c2", {file});
  st.messages.set("c9", {msg("lost", 70, "lunch noon")});

  auto search = [&](nlohmann::json args) { return d.ok("search_messages", args); };
  // Extra spaces, capitals and the swapped order make no difference. Hits come by time across
  // chats: file 40, caps 30, both 10, split 5; "one" lacks the second term.
  const nlohmann::json hits = search({{"query", " noon  LUNCH "}});
  EXPECT_EQ(ids_of(hits, "conversation"), (std::vector<std::string>{"c2", "c1", "c1", "c1"}));
  std::vector<std::string> ids;
  for (const auto& h : hits) ids.push_back(h["message"]["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"file", "caps", "both", "split"}));
  EXPECT_EQ(hits[0]["message"]["att"]["key"], "");
  // The key is emptied in the answer only; the stored attachment needs to keep it.
  EXPECT_EQ(st.messages.list("c2")[0].att->key, "c2VjcmV0");
  EXPECT_EQ(search({{"query", "lunch noon"}, {"conversation", "c2"}}).size(), 1u);
  // Null means no restriction, as without the key, and gives the same four hits.
  EXPECT_EQ(search({{"query", "lunch noon"}, {"conversation", nullptr}}).size(), 4u);
  EXPECT_EQ(search({{"query", "lunch noon"}, {"conversation", "c9"}}).size(), 0u);
  // Without white space this is a single term, and the dot is plain text: read as a pattern it
  // would have matched "lunch-noon.pdf".
  EXPECT_EQ(search({{"query", "lunch.noon"}}).size(), 0u);
  EXPECT_EQ(search({{"query", "TOMO unc"}}).size(), 1u);  // terms match inside longer words
}

// Queries of fewer than two characters after trimming are answered with an empty list before the
// session is looked at. Length is counted in characters, not bytes, and "ab" is the first length
// that needs a session. A query of the wrong type is refused even earlier.
TEST(SearchCommand, ShortQueryNeedsNoSession) {
  LocalDevice d;
  d.backend.state().session.reset();
  EXPECT_EQ(d.call("search_messages", {{"query", "  a  "}}), "[]");
  EXPECT_EQ(d.call("search_messages", {{"query", "\U0001F600"}}), "[]");  // one character of four bytes
  EXPECT_EQ(d.call("search_messages", {{"query", "ab"}}), bad("not signed in"));
  EXPECT_EQ(
      d.call("search_messages", {{"query", 5}}).error(),
      "invalid args `query` for command `search_messages`: invalid type: integer `5`, expected a string");
}

// Calls the search below the command, with a term already in lower case as `search_terms` delivers
// it. Of the times 0 to 149 the hundred newest remain, 149 down to 50.
TEST(SearchCommand, KeepsTheHundredNewest) {
  State st;
  st.conversations["c1"] = conv("c1", 1);
  for (int i = 0; i < 150; ++i) st.messages.append("c1", msg("m" + std::to_string(i), i, "match"));
  const auto hits = app::search(st, {"match"}, std::nullopt, app::kSearchLimit);
  ASSERT_EQ(hits.size(), 100u);
  EXPECT_EQ(hits.front().message.ts, 149u);
  EXPECT_EQ(hits.back().message.ts, 50u);
}

}  // namespace
