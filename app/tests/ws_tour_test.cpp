// Workspace mode through the page's commands against the test server, every device running its
// background sync loop: preferences reaching the account's second device, a system granted and
// its task requests answered until its keys change, naming, archiving and member removal.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "server_support.hpp"
#include "zolt_client/rich_send/post.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"

namespace {

using app_test::bad;
using app_test::Device;
using app_test::ok;
using app_test::ServerTest;
using app_test::soon;

// A failed call and an unlisted id both give a JSON null. Pollers can index that null too, as in
// conversation(d, id)["active"] == true: nlohmann turns a non-const null into an object with a
// null entry, so the comparison is false and soon tries again.
nlohmann::json conversation(Device& d, const std::string& id) {
  auto a = d.call("conversations", nlohmann::json::object());
  if (a)
    for (const auto& c : nlohmann::json::parse(*a))
      if (c["id"] == id) return c;
  return nullptr;
}

// A null stands for a failed call as well as for a message that has not arrived, so the tests poll
// this on the receiving device before acting there.
nlohmann::json message(Device& d, const std::string& conv, const std::string& id) {
  auto a = d.call("messages", {{"conversation", conv}});
  if (a)
    for (const auto& m : nlohmann::json::parse(*a))
      if (m["id"] == id) return m;
  return nullptr;
}

// Compares the whole text of a system line, so the wording has to match exactly. contains comes
// first because m is const, and nlohmann's const operator[] requires the key to exist.
bool has_line(Device& d, const std::string& conv, const std::string& line) {
  auto a = d.call("messages", {{"conversation", conv}});
  if (a)
    for (const auto& m : nlohmann::json::parse(*a))
      if (m.contains("system") && m["system"] == line) return true;
  return false;
}

// One account with one signed-in device. name must stay declared before id and device: members are
// initialised in declaration order, and both of the others are built from it.
struct Member {
  Member(app_test::Server& server, const std::filesystem::path& dir, const std::string& prefix)
      : name(server.new_account(prefix)), id(name + "@zolt.test"), device(server, dir / name, nullptr, true) {
    // EXPECT rather than ASSERT, since a fatal assertion returns from its function and does not
    // compile in a constructor; a failed sign-in is recorded and the test goes on.
    EXPECT_EQ(device.sign_in(name), "null");
  }
  std::string name, id;
  Device device;
};

TEST_F(ServerTest, PreferencesReachTheAccountsSecondDevice) {
  Member alice(*server, dir.path(), "alice"), bob(*server, dir.path(), "bob");
  Device laptop(*server, dir.path() / "laptop", nullptr, true);
  ASSERT_EQ(laptop.sign_in(alice.name, "Laptop"), "null");
  const nlohmann::json chat =
      ok(alice.device, "start_conversation", {{"accounts", {bob.id}}, {"title", "plans"}});
  ASSERT_TRUE(chat.is_string());
  const std::string id = chat;
  ASSERT_TRUE(soon([&] { return conversation(laptop, id).is_object(); })) << "the laptop never joined";

  // Two values must come back changed: " Ops " trimmed, and the double, which rounds to 2^64 and
  // so lies one above the largest uint64, clamped to 18446744073709551615.
  ASSERT_EQ(
      alice.device.call(
          "conv_set_prefs",
          {{"conversation", id},
           {"prefs", {{"starred", true}, {"section", " Ops "}, {"mute_until", 18446744073709551615.0}}}}),
      "null");
  nlohmann::json prefs = {{"enabled", true}, {"keywords", {" Deploy "}}, {"sections", {"Ops"}}};
  ASSERT_EQ(alice.device.call("ws_set_prefs", {{"prefs", prefs}}), "null");
  // The three settings went out in one call, so the arrival of starred is taken as the sign that
  // section and mute_until can be read too.
  ASSERT_TRUE(soon([&] {
    const nlohmann::json c = conversation(laptop, id);
    return c.is_object() && c["prefs"]["starred"] == true;
  })) << conversation(laptop, id).dump();
  const nlohmann::json there = conversation(laptop, id)["prefs"];
  EXPECT_EQ(there["section"], "Ops");
  EXPECT_EQ(there["mute_until"], 18446744073709551615u);
  // These preferences were set by a second call, so they get a wait of their own. The keyword "
  // Deploy " must arrive trimmed and in lower case.
  ASSERT_TRUE(soon([&] { return ok(laptop, "ws_prefs")["enabled"] == true; }));
  EXPECT_EQ(ok(laptop, "ws_prefs")["keywords"], nlohmann::json({"deploy"}));
  EXPECT_EQ(ok(laptop, "ws_prefs")["sections"], nlohmann::json({"Ops"}));

  // A grant made on the laptop reaches the desk, and the desk's older page copy does not drop it.
  ASSERT_EQ(laptop.call("set_verified", {{"account", bob.id}, {"verified", true}}), "null");
  ASSERT_EQ(laptop.call("grant_system", {{"account", bob.id}, {"label", "Bob's bot"}}), "null");
  ASSERT_TRUE(soon([&] { return ok(alice.device, "ws_prefs")["systems"].contains(bob.id); }));
  EXPECT_EQ(ok(alice.device, "ws_prefs")["systems"][bob.id]["label"], "Bob's bot");
  // prefs has no systems entry, and saving it must leave the grant in place: a missing entry does
  // not mean an empty list.
  ASSERT_EQ(alice.device.call("ws_set_prefs", {{"prefs", prefs}}), "null");
  EXPECT_TRUE(ok(alice.device, "ws_prefs")["systems"].contains(bob.id));
  // A grant can be withdrawn on a device other than the one that made it, and the removal must
  // travel back to the laptop.
  ASSERT_EQ(alice.device.call("revoke_system", {{"account", bob.id}}), "null");
  EXPECT_TRUE(soon([&] { return ok(laptop, "ws_prefs")["systems"].empty(); }));
}

// The pins this device holds for `account` no longer match that account's keys, as when its
// device keys changed since they were pinned.
void change_keys_seen_by(Device& on, const std::string& account) {
  // Alters the pins kept on this device alone; the account's real keys stay as they are. The
  // mismatch shows up once something new from that account is compared with the pins, so the test
  // sends a message after this call.
  auto session = on.backend->state().current_session();
  ASSERT_TRUE(session);
  std::lock_guard lock(session->state->lock);
  // at throws for an unknown account, so the contact must exist before this is called.
  for (auto& [device, pin] : session->state->state.contacts.at(account).devices) pin.mls_key = "b2xkIGtleQ==";
}

// A task request the system posts into `conversation`: its message id.
std::string post_request(Device& system, const std::string& conversation, const std::string& task,
                         std::optional<std::uint64_t> expires = std::nullopt) {
  // ASSERT cannot be used in a function that returns a value, hence the EXPECT with an explicit
  // return. The empty id matches no message, so a later wait for it fails.
  auto session = system.backend->state().current_session();
  EXPECT_TRUE(session);
  if (!session) return {};
  // As the posting commands do: the lock released at the post's wait.
  std::lock_guard lock(session->state->lock);
  zolt_client::ReleaseAtNetwork release(session->state->state);
  zolt_client::rich_send::Post post;
  post.conversation = conversation;
  post.from = session->device_id;
  post.body = "Deploy " + task + "?";
  zolt_client::TaskRequest r;
  r.task = task;
  r.title = "Deploy " + task + "?";
  // The first field is the key that answer_request is given and that comes back in the answer; a
  // key outside this list, such as maybe, is refused.
  r.options = {{"yes", "Yes", "primary"}, {"no", "No", "danger"}};
  r.expires = expires;
  post.request = r;
  auto sent = zolt_client::rich_send::post_message(session->state->state, *session->client, std::move(post));
  // gtest evaluates the streamed text on failure alone, so error() is not called when the post
  // succeeded and there is no error to read.
  EXPECT_TRUE(sent) << sent.error().to_string();
  return sent ? sent->id : std::string();
}

TEST_F(ServerTest, ASystemsRequestsAreAnsweredUntilItsKeysChange) {
  Member alice(*server, dir.path(), "alice"), ci(*server, dir.path(), "ci");
  const nlohmann::json chat =
      ok(ci.device, "start_conversation", {{"accounts", {alice.id}}, {"title", "ci"}});
  ASSERT_TRUE(chat.is_string());
  const std::string id = chat;
  ASSERT_TRUE(soon([&] { return conversation(alice.device, id).is_object(); }));

  // Allowed only once verified.
  EXPECT_EQ(alice.device.call("grant_system", {{"account", ci.id}, {"label", ""}}),
            bad("security: compare safety numbers with " + ci.id + " and mark it verified first"));
  ASSERT_EQ(alice.device.call("set_verified", {{"account", ci.id}, {"verified", true}}), "null");
  // The spaces around the account are trimmed, and an empty label falls back to the account id, as
  // the next check shows.
  ASSERT_EQ(alice.device.call("grant_system", {{"account", " " + ci.id + " "}, {"label", ""}}), "null");
  EXPECT_EQ(ok(alice.device, "ws_prefs")["systems"][ci.id]["label"], ci.id);

  const std::string first = post_request(ci.device, id, "v1");
  // Expires 1.5 seconds from now; the 1.6 second sleep further down starts later than this, so the
  // deadline has passed when the request is answered.
  const std::string soon_over = post_request(ci.device, id, "v2", zolt_client::now_ms() + 1500);
  // Waits for the second request alone: the first was posted before it in the same conversation
  // and is counted on to be there by then.
  ASSERT_TRUE(soon([&] { return message(alice.device, id, soon_over).is_object(); }));
  // A refused key must not use up the request: the yes that follows is still accepted.
  EXPECT_EQ(alice.device.call("answer_request", {{"conversation", id}, {"request", first}, {"key", "maybe"}}),
            bad("maybe is not an answer to this request"));
  ASSERT_EQ(
      alice.device.call("answer_request",
                        {{"conversation", id}, {"request", first}, {"key", "yes"}, {"note", " ship it "}}),
      "null");
  const nlohmann::json mine = message(alice.device, id, first);
  EXPECT_EQ(mine["answer"]["key"], "yes");
  EXPECT_EQ(mine["answer"]["note"], "ship it");
  // An answer is final: even another valid key is refused, and the error names the key already on
  // record.
  EXPECT_EQ(alice.device.call("answer_request", {{"conversation", id}, {"request", first}, {"key", "no"}}),
            bad("this request was already answered (yes)"));
  // The system sees the answer on its request.
  ASSERT_TRUE(soon([&] { return message(ci.device, id, first)["answer"]["key"] == "yes"; }))
      << message(ci.device, id, first).dump();
  // An expired request is refused, whatever the key.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  // yes is among the options and the system is still granted and verified, so the expiry is what
  // refuses it.
  EXPECT_EQ(
      alice.device.call("answer_request", {{"conversation", id}, {"request", soon_over}, {"key", "yes"}}),
      bad("this request has expired"));

  // The system's keys change: its request waits for the change to be accepted and verified again.
  const std::string third = post_request(ci.device, id, "v3");
  // The request must be on alice's device before her pins change, so that it is an already
  // received request that gets blocked.
  ASSERT_TRUE(soon([&] { return message(alice.device, id, third).is_object(); }));
  change_keys_seen_by(alice.device, ci.id);
  ASSERT_FALSE(ok(ci.device, "send_text", {{"conversation", id}, {"text", "still here"}}).is_null());
  // Polls until some pin of ci has a non-null changed_to, the sign that the mismatch was noticed.
  // An answer sent earlier would not test the refusal.
  ASSERT_TRUE(soon([&] {
    for (const auto& c : ok(alice.device, "contacts"))
      if (c["account"] == ci.id)
        for (const auto& [device, pin] : c["devices"].items())
          if (!pin["changed_to"].is_null()) return true;
    return false;
  }));
  EXPECT_EQ(
      alice.device.call("answer_request", {{"conversation", id}, {"request", third}, {"key", "yes"}}),
      bad("security: " + ci.id + "'s keys changed: compare safety numbers and verify them again to answer"));
  EXPECT_EQ(alice.device.call("grant_system", {{"account", ci.id}, {"label", ""}}),
            bad(ci.id + "'s keys changed; compare safety numbers, then accept the change to keep messaging"));
  // Accepting the change leaves the contact unverified: it must be verified again.
  ASSERT_EQ(alice.device.call("accept_key_change", {{"account", ci.id}}), "null");
  EXPECT_EQ(alice.device.call("answer_request", {{"conversation", id}, {"request", third}, {"key", "no"}}),
            bad("security: " + ci.id + " is not verified on this device: compare safety numbers to answer"));
  ASSERT_EQ(alice.device.call("set_verified", {{"account", ci.id}, {"verified", true}}), "null");
  // No new grant_system is needed: the grant made at the start outlived the key change, and the
  // refused attempts left the request open.
  ASSERT_EQ(alice.device.call("answer_request", {{"conversation", id}, {"request", third}, {"key", "no"}}),
            "null");
  EXPECT_EQ(message(alice.device, id, third)["answer"]["key"], "no");

  // Revoked: its requests are no longer answered.
  const std::string fourth = post_request(ci.device, id, "v4");
  ASSERT_TRUE(soon([&] { return message(alice.device, id, fourth).is_object(); }));
  // ci stays verified here, so the refusal below comes from the missing grant.
  ASSERT_EQ(alice.device.call("revoke_system", {{"account", ci.id}}), "null");
  EXPECT_EQ(alice.device.call("answer_request", {{"conversation", id}, {"request", fourth}, {"key", "yes"}}),
            bad("security: " + ci.id + " is not an allowed system"));
}

TEST_F(ServerTest, NamingArchivingAndRemovalInAndOutsideAWorkspace) {
  Member alice(*server, dir.path(), "alice"), bob(*server, dir.path(), "bob"),
      carol(*server, dir.path(), "carol");
  const nlohmann::json made =
      ok(alice.device, "team_create", {{"name", "Ops"}, {"topic", ""}, {"accounts", {bob.id, carol.id}}});
  ASSERT_TRUE(made.is_object());
  const std::string team = made["id"];
  ASSERT_TRUE(soon([&] {
    return conversation(bob.device, team).is_object() && conversation(carol.device, team).is_object();
  }));

  // A workspace's own conversation is renamed through its log, by its admins alone.
  ASSERT_TRUE(soon([&] {
    auto v = bob.device.call("team", {{"team", team}});
    return v && nlohmann::json::parse(*v).is_object() && nlohmann::json::parse(*v)["enforced"] == true;
  }));
  EXPECT_EQ(bob.device.call("conv_rename", {{"conversation", team}, {"title", "Mine"}}),
            bad("security: not allowed: renaming the workspace (admins only)"));
  EXPECT_EQ(bob.device.call("conv_set_topic", {{"conversation", team}, {"topic", "mine"}}),
            bad("security: not allowed: renaming the workspace (admins only)"));
  EXPECT_EQ(conversation(bob.device, team)["title"], "Ops");
  // The leading # and space are dropped, so "# Sales" is stored and announced as Sales.
  ASSERT_EQ(alice.device.call("conv_rename", {{"conversation", team}, {"title", "# Sales"}}), "null");
  EXPECT_TRUE(has_line(alice.device, team, "You renamed the workspace to Sales"));
  ASSERT_TRUE(soon([&] {
    auto v = bob.device.call("team", {{"team", team}});
    return v && nlohmann::json::parse(*v)["name"] == "Sales";
  }));
  EXPECT_EQ(conversation(bob.device, team)["title"], "Sales");

  // A private channel with both.
  const nlohmann::json ch = ok(alice.device, "team_channel_create",
                               {{"team", team},
                                {"name", "plans"},
                                {"topic", ""},
                                {"public", false},
                                {"accounts", {bob.id, carol.id}}});
  ASSERT_TRUE(ch.is_string());
  const std::string channel = ch;
  ASSERT_TRUE(soon([&] { return conversation(bob.device, channel)["active"] == true; }));
  // (a conversation's lines begin with its first real message)
  ASSERT_FALSE(ok(bob.device, "send_text", {{"conversation", channel}, {"text", "first"}}).is_null());
  ASSERT_TRUE(soon([&] { return conversation(alice.device, channel)["unread"] == 1; }));
  // Bob is no admin, as the refused archive below shows, yet may set a channel's topic; on the
  // workspace itself the same command was refused.
  ASSERT_EQ(bob.device.call("conv_set_topic", {{"conversation", channel}, {"topic", "the plans"}}), "null");
  EXPECT_TRUE(has_line(bob.device, channel, "You set the topic: the plans"));
  ASSERT_TRUE(soon([&] { return conversation(alice.device, channel)["topic"] == "the plans"; }));

  // Archive: the channel's admins alone; the log records it.
  EXPECT_EQ(bob.device.call("conv_set_archived", {{"conversation", channel}, {"archived", true}}),
            bad("security: only channel or workspace admins may archive this channel"));
  EXPECT_EQ(conversation(bob.device, channel)["archived"], false);
  ASSERT_EQ(alice.device.call("conv_set_archived", {{"conversation", channel}, {"archived", true}}), "null");
  EXPECT_TRUE(has_line(alice.device, channel, "You archived the channel"));
  // The wait matters: a send made before the archiving reaches bob's device could still go
  // through.
  ASSERT_TRUE(soon([&] { return conversation(bob.device, channel)["archived"] == true; }));
  EXPECT_EQ(bob.device.call("send_text", {{"conversation", channel}, {"text", "hi"}}),
            bad("this conversation is archived (read-only); unarchive it to post"));
  EXPECT_EQ(bob.device.call("conv_rename", {{"conversation", channel}, {"title", "x"}}),
            bad("this conversation is archived (read-only); unarchive it to post"));
  ASSERT_EQ(alice.device.call("conv_set_archived", {{"conversation", channel}, {"archived", false}}), "null");
  EXPECT_TRUE(has_line(alice.device, channel, "You unarchived the channel"));
  ASSERT_TRUE(soon([&] { return conversation(bob.device, channel)["archived"] == false; }));
  bool logged = false;
  // The conditions run left to right, so detail is read as a string just for this channel's
  // entries that are not membership changes. The fragment "archiv" matches both archived and
  // unarchived; one hit is enough.
  for (const auto& e : ok(alice.device, "team_audit", {{"team", team}}))
    logged |= e["conversation"] == channel && e["action"] != "member_removed" &&
              e["action"] != "member_added" &&
              e["detail"].get<std::string>().find("archiv") != std::string::npos;
  EXPECT_TRUE(logged);

  // Removal: the channel's admins alone, a workspace through team_remove, audited for who left.
  EXPECT_EQ(bob.device.call("remove_members", {{"conversation", channel}, {"accounts", {carol.id}}}),
            bad("security: only channel or workspace admins remove people from this channel"));
  EXPECT_EQ(alice.device.call("remove_members", {{"conversation", team}, {"accounts", {carol.id}}}),
            bad("use team_remove for a workspace"));
  // An account outside the conversation is an error when no other name matches; in the next call
  // it is skipped because carol, trimmed of her spaces, does match.
  EXPECT_EQ(
      alice.device.call("remove_members", {{"conversation", channel}, {"accounts", {"dave@zolt.test"}}}),
      bad("none of them is in this conversation"));
  ASSERT_EQ(alice.device.call("remove_members", {{"conversation", channel},
                                                 {"accounts", {" " + carol.id + " ", "dave@zolt.test"}}}),
            "null");
  EXPECT_TRUE(has_line(alice.device, channel, "You removed " + carol.id));
  // JSON arrays compare element by element, so this fixes the order of the members as well as who
  // is left.
  EXPECT_EQ(conversation(alice.device, channel)["members"], nlohmann::json({alice.id, bob.id}));
  std::vector<std::string> removed;
  // Collects removals across the whole workspace, so comparing the full vector also proves that
  // the skipped dave left no entry.
  for (const auto& e : ok(alice.device, "team_audit", {{"team", team}}))
    if (e["action"] == "member_removed") removed.push_back(e["detail"]);
  EXPECT_EQ(removed, std::vector<std::string>{"removed " + carol.id});
  // Carol's device keeps the conversation but marks it inactive; being removed from one channel
  // leaves her active in the workspace.
  ASSERT_TRUE(soon([&] { return conversation(carol.device, channel)["active"] == false; }));
  EXPECT_TRUE(conversation(carol.device, team)["active"] == true);

  // Outside workspaces: a channel of its own; any member archives it.
  const nlohmann::json own =
      ok(bob.device, "channel_create", {{"accounts", {alice.id}}, {"name", " #lunch "}, {"topic", ""}});
  ASSERT_TRUE(own.is_string());
  const std::string lunch = own;
  const nlohmann::json there = conversation(bob.device, lunch);
  EXPECT_EQ(there["title"], "lunch");
  EXPECT_EQ(there["kind"], "channel");
  EXPECT_TRUE(there["team"].is_null());
  EXPECT_EQ(there["topic"], "");
  ASSERT_TRUE(soon([&] { return conversation(alice.device, lunch)["title"] == "lunch"; }));
  ASSERT_FALSE(ok(bob.device, "send_text", {{"conversation", lunch}, {"text", "noon?"}}).is_null());
  // The unread count shows that the text reached alice, so the channel has its first message
  // before a system line is looked for on her device.
  ASSERT_TRUE(soon([&] { return conversation(alice.device, lunch)["unread"] == 1; }));
  ASSERT_EQ(alice.device.call("conv_set_archived", {{"conversation", lunch}, {"archived", true}}), "null");
  EXPECT_TRUE(has_line(alice.device, lunch, "You archived the channel"));
  // Bob undoes what alice archived, so his device has to see it first.
  ASSERT_TRUE(soon([&] { return conversation(bob.device, lunch)["archived"] == true; }));
  ASSERT_EQ(bob.device.call("conv_set_archived", {{"conversation", lunch}, {"archived", false}}), "null");
  ASSERT_EQ(bob.device.call("conv_rename", {{"conversation", lunch}, {"title", "lunch"}}), "null");
  ASSERT_EQ(bob.device.call("conv_set_topic", {{"conversation", lunch}, {"topic", "noon"}}), "null");
  // An empty topic clears the old one and gets a line with its own wording.
  ASSERT_EQ(bob.device.call("conv_set_topic", {{"conversation", lunch}, {"topic", ""}}), "null");
  EXPECT_TRUE(has_line(bob.device, lunch, "You cleared the topic"));
  EXPECT_FALSE(has_line(bob.device, lunch, "You renamed the channel to #lunch"));
}

}  // namespace
