// Workspace mode without a server: granting and revoking systems, the checks of a task answer
// before anything is sent, the task tree as the console gets it, and the checks of naming,
// archiving and removal before the network.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "local_support.hpp"
#include "zolt_client/state/helpers.hpp"

namespace {

using app_test::bad;
using app_test::LocalDevice;

// Written in the normalised form, lower case without blanks, under which contacts and grants are
// stored. Tests that type it otherwise check that the commands normalise it.
constexpr const char* kSys = "sys@h.x";
// 32 hex digits, so the checks pass the id; no MLS group of it exists here.
constexpr const char* kChat = "0a0b0c0d0e0f00112233445566778899";

// Puts a contact with one device straight into the state, so saved() still tells only what a
// command did. `verified` and `key_change` are independent: a filled `changed_to` stands for a key
// change not yet accepted, which a verified contact can have as well.
void add_contact(LocalDevice& d, const std::string& account, bool verified, bool key_change) {
  zolt_client::Contact c;
  c.account = account;
  c.verified = verified;
  c.devices[account + "/dev"].mls_key = "a2V5";
  if (key_change) c.devices[account + "/dev"].changed_to = "bmV3";
  d.state().contacts[account] = c;
}

// The time 1 lies before any real clock reading, so a renewed grant shows by a later time.
zolt_client::SystemGrant grant(std::string label, bool notify) {
  zolt_client::SystemGrant g;
  g.granted = 1;
  g.label = std::move(label);
  g.notify = notify;
  return g;
}

TEST(GrantSystem, RefusesWhatIsNotATrustedContactAndKeepsNothing) {
  struct Case {
    const char* account;
    bool contact, verified, key_change;
    app::Answer answer;
  };
  const Case cases[] = {
      {"  sys  ", false, false, false, bad("sys is not user@home")},
      {" Ann@H.x ", true, true, false, bad("this is your own account")},
      {kSys, false, false, false,
       bad("security: compare safety numbers with sys@h.x first (no conversation with it yet)")},
      {kSys, true, false, false,
       bad("security: compare safety numbers with sys@h.x and mark it verified first")},
      // the key change is named first, also for a contact not verified
      {kSys, true, false, true,
       bad("sys@h.x's keys changed; compare safety numbers, then accept the change to keep messaging")},
      {kSys, true, true, true,
       bad("sys@h.x's keys changed; compare safety numbers, then accept the change to keep messaging")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    LocalDevice d;
    if (c.contact) {
      add_contact(d, kSys, c.verified, c.key_change);
      // The own account gets a contact too, so its refusal cannot come from a missing or
      // unverified one.
      add_contact(d, "ann@h.x", c.verified, c.key_change);
    }
    EXPECT_EQ(d.call("grant_system", {{"account", c.account}, {"label", "CI"}}), c.answer);
    EXPECT_TRUE(d.state().ws.prefs.systems.empty());
    // The stamp must not move either, or a refused grant would look like a change of the
    // preferences.
    EXPECT_EQ(d.state().ws.prefs.updated, 0u);
    EXPECT_FALSE(d.saved());
  }
}

TEST(GrantSystem, StoresTheNormalisedAccountWithACleanLabel) {
  const std::string fifty(50, 'l');
  // Control characters go first, then the blanks at the ends, and the rest is cut to 40
  // characters; if nothing is left, the account becomes the label. The last literal is split
  // because a hex escape takes in all hex digits after it: "\x01b" would be one character. Its
  // bytes C2 85 are U+0085, a single C1 control.
  const std::pair<std::string, std::string> labels[] = {
      {" Build bot ", "Build bot"},
      {fifty, std::string(40, 'l')},
      {"\x01\x02 \x7f", "sys@h.x"},
      {"   ", "sys@h.x"},
      {"a\x01"
       "b\xc2\x85"
       "c",
       "abc"},  // C0 and C1 controls go
  };
  for (const auto& [label, stored] : labels) {
    SCOPED_TRACE(label);
    LocalDevice d;
    add_contact(d, kSys, true, false);
    // Taken before the call, as a lower bound for both the grant's time and the stamp of the
    // preferences.
    const std::uint64_t before = zolt_client::now_ms();
    ASSERT_EQ(d.call("grant_system", {{"account", " SYS@h.X "}, {"label", label}}), "null");
    const auto& systems = d.state().ws.prefs.systems;
    ASSERT_EQ(systems.size(), 1u);
    const zolt_client::SystemGrant& g = systems.at(kSys);
    EXPECT_EQ(g.label, stored);
    EXPECT_TRUE(g.notify);
    EXPECT_GE(g.granted, before);
    EXPECT_GE(d.state().ws.prefs.updated, before);
    EXPECT_TRUE(d.saved());
  }
}

TEST(GrantSystem, TwoHundredSystemsAtMostAndARenewalStartsAfresh) {
  LocalDevice d;
  // A reference to the live map, so the checks below see what the commands change without fetching
  // it again.
  auto& systems = d.state().ws.prefs.systems;
  // 199 filler grants and the one for kSys make exactly 200, the limit.
  for (int i = 0; i < 199; ++i) systems["s" + std::to_string(i) + "@h.x"] = grant("old", false);
  systems[kSys] = grant("old", false);
  add_contact(d, kSys, true, false);
  add_contact(d, "new@h.x", true, false);
  // The contact is verified and its keys are unchanged, so the limit alone stands in the way.
  EXPECT_EQ(d.call("grant_system", {{"account", "new@h.x"}, {"label", ""}}), bad("at most 200 systems"));
  EXPECT_FALSE(systems.contains("new@h.x"));
  // at the limit a grant held already is renewed: a new time, notifications on again
  ASSERT_EQ(d.call("grant_system", {{"account", kSys}, {"label", "again"}}), "null");
  EXPECT_EQ(systems.size(), 200u);
  EXPECT_GT(systems.at(kSys).granted, 1u);
  EXPECT_TRUE(systems.at(kSys).notify);
  EXPECT_EQ(systems.at(kSys).label, "again");
  // one fewer: the 200th new one fits
  systems.erase("s0@h.x");
  // The erased entry left 199, so this one brings the map back to 200.
  EXPECT_EQ(d.call("grant_system", {{"account", "new@h.x"}, {"label", ""}}), "null");
  EXPECT_EQ(systems.size(), 200u);
}

TEST(RevokeSystem, RemovesWhateverTheCapitalsAndSavesOnlyAChange) {
  LocalDevice d;
  // Revoking what is not there succeeds but is no change: nothing is saved and the stamp stays 0.
  EXPECT_EQ(d.call("revoke_system", {{"account", kSys}}), "null");
  EXPECT_FALSE(d.saved());
  EXPECT_EQ(d.state().ws.prefs.updated, 0u);
  d.state().ws.prefs.systems[kSys] = grant("CI", true);
  // A known stamp, so that the revocation can be seen to raise it.
  d.state().ws.prefs.updated = 7;
  EXPECT_EQ(d.call("revoke_system", {{"account", "  SyS@H.x "}}), "null");
  EXPECT_TRUE(d.state().ws.prefs.systems.empty());
  EXPECT_GT(d.state().ws.prefs.updated, 7u);
  EXPECT_TRUE(d.saved());
}

// A conversation with the system holding one request message from it (id "r1").
struct RequestChat {
  // Everything is set up so that an answer passes the checks: an active conversation, a grant for
  // the system, a verified contact and a request that is open and takes typed text. A test then
  // spoils the one thing it is about.
  RequestChat() {
    zolt_client::ConversationInfo c;
    c.id = kChat;
    c.active = true;
    c.members = {"ann@h.x", kSys};
    d.state().conversations[kChat] = c;
    zolt_client::Message m;
    m.id = "r1";
    m.from = std::string(kSys) + "/dev";
    m.body = "Deploy?";
    m.ts = 1;
    zolt_client::TaskRequest r;
    r.task = "deploy-1";
    r.title = "Deploy?";
    r.options = {{"yes", "Yes", "primary"}, {"no", "No", "danger"}};
    // Besides the two option keys this allows the key "text", where the note is the answer itself.
    r.free_text = true;
    m.request = r;
    // An ordinary message in the same conversation, for answering something that is not a request.
    zolt_client::Message plain;
    plain.id = "p1";
    plain.from = m.from;
    plain.body = "hello";
    plain.ts = 2;
    d.state().messages.append(kChat, m);
    d.state().messages.append(kChat, plain);
    d.state().ws.prefs.systems[kSys] = grant("CI", true);
    add_contact(d, kSys, true, false);
  }
  // Returns a copy, so a value taken before a command does not change with it. The message must
  // exist, since the result of find is dereferenced unchecked.
  zolt_client::Message request() { return *d.state().messages.find(kChat, "r1"); }
  void change_request(const zolt_client::Messages::Change& change) {
    d.state().messages.update(kChat, "r1", change);
  }
  // A null note means that none was given; `id` can point at another message than the request.
  app::Answer answer(const std::string& key, const nlohmann::json& note = nullptr, const char* id = "r1") {
    return d.call("answer_request", {{"conversation", kChat}, {"request", id}, {"key", key}, {"note", note}});
  }
  LocalDevice d;
};

TEST(AnswerRequest, EveryRefusalBeforeTheSendRecordsNothing) {
  const std::string n1000(1000, 'n'), n1001(1001, 'n');
  struct Case {
    const char* what;
    std::function<void(RequestChat&)> setup;
    std::string key;
    nlohmann::json note;
    app::Answer answer;
  };
  // Each row starts from a fresh chat that would pass. A note of 1001 characters makes even the
  // valid key "yes" fail, with the same text as an unknown key, and keys are matched with their
  // case, so "YES" is refused.
  const Case cases[] = {
      {"unknown message", [](RequestChat&) {}, "yes", nullptr, bad("not found")},
      {"not a request", [](RequestChat&) {}, "yes", nullptr, bad("that message is not a task request")},
      {"revoked", [](RequestChat& c) { c.d.state().ws.prefs.systems.clear(); }, "yes", nullptr,
       bad("security: sys@h.x is not an allowed system")},
      {"not verified", [](RequestChat& c) { c.d.state().contacts[kSys].verified = false; }, "yes", nullptr,
       bad("security: sys@h.x is not verified on this device: compare safety numbers to answer")},
      {"no contact", [](RequestChat& c) { c.d.state().contacts.clear(); }, "yes", nullptr,
       bad("security: sys@h.x is not verified on this device: compare safety numbers to answer")},
      {"keys changed",
       [](RequestChat& c) {
         // Unverified and with changed keys at once: the answer must name the key change, not the
         // missing verification.
         c.d.state().contacts[kSys].verified = false;
         c.d.state().contacts[kSys].devices.begin()->second.changed_to = "bmV3";
       },
       "yes", nullptr,
       bad("security: sys@h.x's keys changed: compare safety numbers and verify them again to answer")},
      {"answered",
       [](RequestChat& c) {
         c.change_request([](auto& m) { m.answer = zolt_client::TaskAnswer{"ann@h.x/x", "no", {}, 5}; });
       },
       "yes", nullptr, bad("this request was already answered (no)")},
      {"expired",
       [](RequestChat& c) {
         // One second in the past is enough to count as expired.
         c.change_request([](auto& m) { m.request->expires = zolt_client::now_ms() - 1000; });
       },
       "yes", nullptr, bad("this request has expired")},
      {"blank typed answer", [](RequestChat&) {}, "text", "   ", bad("a typed answer is 1..1000 characters")},
      {"typed answer too long", [](RequestChat&) {}, "text", n1001,
       bad("a typed answer is 1..1000 characters")},
      {"typed answer not offered",
       [](RequestChat& c) { c.change_request([](auto& m) { m.request->free_text = false; }); }, "text", "ok",
       bad("text is not an answer to this request")},
      {"other case", [](RequestChat&) {}, "YES", nullptr, bad("YES is not an answer to this request")},
      {"option with a note too long", [](RequestChat&) {}, "yes", n1001,
       bad("yes is not an answer to this request")},
      {"archived", [](RequestChat& c) { c.d.state().conversations[kChat].archived = true; }, "yes", nullptr,
       bad("this conversation is archived (read-only); unarchive it to post")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RequestChat chat;
    c.setup(chat);
    // Two rows need another message: "r9" does not exist and "p1" is the ordinary one. They are
    // picked by the row's text, so renaming a row there means changing it here too.
    const char* id = std::string_view(c.what) == "unknown message" ? "r9"
                     : std::string_view(c.what) == "not a request" ? "p1"
                                                                   : "r1";
    // Compared with the state before and not with empty, because the "answered" row already holds
    // an answer that must survive.
    const auto before = chat.request().answer;
    EXPECT_EQ(chat.answer(c.key, c.note, id), c.answer);
    EXPECT_EQ(chat.request().answer, before);
    EXPECT_FALSE(chat.d.saved());
  }
}

TEST(AnswerRequest, WhatPassesTheChecksGoesOnToTheSend) {
  // No group of the conversation here: reaching it shows every check passed, and nothing is recorded.
  const std::string n1000(1000, 'n');
  // Notes are trimmed before they are measured: the typed answer has 1002 characters with its
  // blanks and passes as 1000. The last row is an option with a note right at the limit.
  const std::pair<std::string, nlohmann::json> passing[] = {
      {"yes", nullptr}, {"no", "  why not  "}, {"text", " " + n1000 + " "}, {"yes", n1000}};
  for (const auto& [key, note] : passing) {
    SCOPED_TRACE(key);
    RequestChat chat;
    // A minute ahead, so a request that has an expiry but has not reached it passes as well.
    chat.change_request([](auto& m) { m.request->expires = zolt_client::now_ms() + 60'000; });
    auto answer = chat.answer(key, note);
    ASSERT_FALSE(answer);
    // The prefix tells a failure past the checks from a refusal by them, whose texts start
    // differently.
    EXPECT_TRUE(answer.error().text().starts_with("crypto: ")) << answer.error();
    // An answer is not recorded when the send fails, so the request stays open for another try.
    EXPECT_FALSE(chat.request().answer);
  }
  // A request from another device of this account needs no grant.
  RequestChat own;
  // With no grants left, a request from the system would be refused as "not an allowed system".
  own.d.state().ws.prefs.systems.clear();
  // Both fields change together: `mine` and a sender that is another device of the signed-in
  // account.
  own.change_request([](auto& m) {
    m.mine = true;
    m.from = "ann@h.x/phone";
  });
  auto answer = own.answer("yes");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().text().starts_with("crypto: ")) << answer.error();
}

// The default title is not blank, so a task is dropped for its title only where a test passes a
// blank one.
zolt_client::TreeTask task(std::string id, std::optional<std::string> parent, std::string title = "do it") {
  zolt_client::TreeTask t;
  t.id = std::move(id);
  t.parent = std::move(parent);
  t.title = std::move(title);
  t.status = "running";
  return t;
}

TEST(TaskTree, TheStoredSnapshotComesBackCleaned) {
  LocalDevice d;
  // Without a snapshot the answer is null and not an error, even for an id that is not well
  // formed.
  EXPECT_EQ(d.call("task_tree", {{"conversation", kChat}}), "null");
  EXPECT_EQ(d.call("task_tree", {{"conversation", "not-a-conversation"}}), "null");

  zolt_client::TaskTree tree;
  tree.ts = 5;
  tree.host = "ci-1";
  tree.from = "sys@h.x/dev";
  // A below B below A: walking up from A meets A again at B, so B becomes the root.
  tree.tasks = {task("A", "B"),
                task("B", "A"),
                task("C", "C"),
                task("D", "nobody"),
                task("E", std::nullopt, "  "),
                task("B", std::nullopt)};
  // Index 2 is "C", which is also its own parent: one task shows both an unknown status and a loop
  // of length one.
  tree.tasks[2].status = "Done";
  for (int i = 0; i < 10; ++i)
    tree.tasks.push_back(task("L" + std::to_string(i),
                              i ? std::optional<std::string>("L" + std::to_string(i - 1)) : std::nullopt));
  d.state().ws.trees[kChat] = tree;
  const nlohmann::json got = d.ok("task_tree", {{"conversation", kChat}});
  EXPECT_EQ(got["ts"], 5);
  EXPECT_EQ(got["host"], "ci-1");
  EXPECT_EQ(got["from"], "sys@h.x/dev");
  std::map<std::string, nlohmann::json> by_id;
  std::vector<std::string> order;
  // The list keeps the order and would show a repeated id, which the map alone would hide by
  // overwriting.
  for (const auto& t : got["tasks"]) {
    order.push_back(t["id"]);
    by_id[t["id"]] = t;
  }
  // the blank title and the repeated id are gone; the sender's order stays
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C", "D", "L0", "L1", "L2", "L3", "L4", "L5", "L6",
                                             "L7", "L8", "L9"}));
  // The loop is cut at one place only: A keeps its parent and B gives its up. C, its own parent,
  // and D, whose parent is not in the snapshot, become roots as well.
  EXPECT_EQ(by_id["A"]["parent"], "B");
  EXPECT_TRUE(by_id["B"]["parent"].is_null());
  EXPECT_TRUE(by_id["C"]["parent"].is_null());
  EXPECT_EQ(by_id["C"]["status"], "unknown");
  EXPECT_TRUE(by_id["D"]["parent"].is_null());
  // ten in a chain: the ninth would lie on level 9, so it starts a tree of its own
  EXPECT_EQ(by_id["L7"]["parent"], "L6");
  EXPECT_TRUE(by_id["L8"]["parent"].is_null());
  EXPECT_EQ(by_id["L9"]["parent"], "L8");
  // the stored snapshot itself is left as it came
  EXPECT_EQ(d.state().ws.trees[kChat].tasks.size(), tree.tasks.size());

  zolt_client::TaskTree many;
  // All are roots with different ids, so nothing but the limit on the number of tasks can drop
  // any.
  for (int i = 0; i < 600; ++i) many.tasks.push_back(task("t" + std::to_string(i), std::nullopt));
  d.state().ws.trees[kChat] = many;
  const nlohmann::json cut = d.ok("task_tree", {{"conversation", kChat}});
  ASSERT_EQ(cut["tasks"].size(), 500u);
  // The first 500 are kept, t0 to t499, and the rest is cut off.
  EXPECT_EQ(cut["tasks"][499]["id"], "t499");
}

TEST(Naming, ChecksBeforeTheNetworkRefuseAndChangeNothing) {
  LocalDevice d;
  // An archived conversation refuses changes, so a call whose arguments are sound still stops
  // there, before the network. This shows that lengths are checked ahead of the archive.
  zolt_client::ConversationInfo archived;
  archived.id = kChat;
  archived.active = true;
  archived.archived = true;
  archived.members = {"ann@h.x", "bob@h.x"};
  archived.title = "old";
  d.state().conversations[kChat] = archived;
  // One at the limit and one past it: 80 characters for names, 250 for topics.
  const std::string n80(80, 'n'), n81(81, 'n'), t250(250, 't'), t251(251, 't');
  const nlohmann::json none = nlohmann::json::array();
  // A call with its arguments, then the expected answer. The own account does not count as another
  // person, and " ### " is empty once blanks and number signs are taken off. The name and topic at
  // their limits get as far as the next refusal, here the malformed "bob". Naming oneself among
  // those to remove refuses the whole list, bob included.
  const std::pair<std::pair<const char*, nlohmann::json>, app::Answer> cases[] = {
      {{"channel_create", {{"accounts", none}, {"name", "plans"}, {"topic", ""}}},
       bad("add at least one other person")},
      {{"channel_create", {{"accounts", {" ANN@h.x "}}, {"name", "plans"}, {"topic", ""}}},
       bad("add at least one other person")},
      {{"channel_create", {{"accounts", {"bob@h.x"}}, {"name", " ### "}, {"topic", ""}}},
       bad("names are 1..80 characters")},
      {{"channel_create", {{"accounts", {"bob@h.x"}}, {"name", n81}, {"topic", ""}}},
       bad("names are 1..80 characters")},
      {{"channel_create", {{"accounts", {"bob@h.x"}}, {"name", n80}, {"topic", t251}}},
       bad("topics are at most 250 characters")},
      {{"channel_create", {{"accounts", {"bob"}}, {"name", n80}, {"topic", t250}}},
       bad("bob is not user@home")},
      {{"conv_rename", {{"conversation", kChat}, {"title", "#"}}}, bad("names are 1..80 characters")},
      {{"conv_rename", {{"conversation", kChat}, {"title", n81}}}, bad("names are 1..80 characters")},
      {{"conv_rename", {{"conversation", "ab"}, {"title", n80}}}, bad("not found")},
      {{"conv_rename", {{"conversation", kChat}, {"title", n80}}},
       bad("this conversation is archived (read-only); unarchive it to post")},
      {{"conv_set_topic", {{"conversation", kChat}, {"topic", t251}}},
       bad("topics are at most 250 characters")},
      {{"conv_set_topic", {{"conversation", kChat}, {"topic", t250}}},
       bad("this conversation is archived (read-only); unarchive it to post")},
      {{"conv_set_archived", {{"conversation", "ab"}, {"archived", true}}}, bad("not found")},
      {{"remove_members", {{"conversation", kChat}, {"accounts", none}}}, bad("choose someone to remove")},
      {{"remove_members", {{"conversation", kChat}, {"accounts", {"ann@h.x", "bob@h.x"}}}},
       bad("to remove yourself, leave the conversation")},
      {{"remove_members", {{"conversation", kChat}, {"accounts", {" Bob "}}}}, bad("Bob is not user@home")},
      {{"remove_members", {{"conversation", "zz"}, {"accounts", {"cy@h.x"}}}}, bad("not found")},
  };
  for (const auto& [call, want] : cases) {
    SCOPED_TRACE(std::string(call.first) + " " + call.second.dump().substr(0, 120));
    EXPECT_EQ(d.call(call.first, call.second), want);
    // No refused channel_create may leave a conversation behind; the title and members show the
    // same for the other calls.
    EXPECT_EQ(d.state().conversations.size(), 1u);
    EXPECT_EQ(d.state().conversations[kChat].title, "old");
    EXPECT_EQ(d.state().conversations[kChat].members, archived.members);
  }
  EXPECT_FALSE(d.saved());

  // Signed out: the empty list still answers first.
  d.backend.state().session.reset();
  // The order matters here: an empty list is refused before the session is looked at, while the
  // same call with a name in it reports the missing sign-in.
  EXPECT_EQ(d.call("remove_members", {{"conversation", kChat}, {"accounts", none}}),
            bad("choose someone to remove"));
  EXPECT_EQ(d.call("remove_members", {{"conversation", kChat}, {"accounts", {"bob@h.x"}}}),
            bad("not signed in"));
  EXPECT_EQ(d.call("grant_system", {{"account", kSys}, {"label", ""}}), bad("not signed in"));
  // While signed in this conversation would get null or a tree; without a session it is an error.
  EXPECT_EQ(d.call("task_tree", {{"conversation", kChat}}), bad("not signed in"));
}

}  // namespace
