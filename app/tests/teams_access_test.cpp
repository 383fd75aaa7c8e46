// Removal ends access. A ban, a removal and a leave take the person out of the workspace and out of
// every channel of it: #general, a public channel and a private one, whether the device that acts
// is online, its posts are refused for a while, or the person's device is away meanwhile, and with
// that device started again in the middle. Afterwards the person's device hears nothing new, what
// they send reaches nobody, and no device lists them in a channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "workspaces_support.hpp"
#include "zolt_client/messaging/leavers.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/team/access.hpp"
#include "zolt_client/team/conversation_members.hpp"

namespace teams_access_test {

using app_test::ServerTest;
using workspaces_test::Person;
using workspaces_test::rounds;

nlohmann::json conversation(Person& p, const std::string& id) {
  auto a = p.call("conversations");
  if (a)
    for (const auto& c : nlohmann::json::parse(*a))
      if (c["id"] == id) return c;
  return nullptr;
}

bool lists(const nlohmann::json& list, const std::string& account) {
  return list.is_array() && std::find(list.begin(), list.end(), account) != list.end();
}

std::vector<std::string> bodies(Person& p, const std::string& id) {
  std::vector<std::string> out;
  if (auto a = p.call("messages", {{"conversation", id}}))
    for (const auto& m : nlohmann::json::parse(*a))
      if (!m.contains("system") && m["body"].is_string()) out.push_back(m["body"]);
  return out;
}

bool has(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

enum class How { ban, remove, leave };
enum class When { online, refused_then_healed, away };

TEST_F(ServerTest, SomeoneBannedRemovedOrGoneIsTakenOutOfEveryChannelOfTheWorkspace) {
  struct Row {
    How how;
    When when;
    const char* name;
  };
  const Row rows[] = {
      {How::ban, When::online, "ban, online"},
      {How::ban, When::refused_then_healed, "ban, posts refused with 503 then healed"},
      {How::ban, When::away, "ban, the person's device away"},
      {How::remove, When::online, "removal, online"},
      {How::remove, When::refused_then_healed, "removal, posts refused with 503 then healed"},
      {How::remove, When::away, "removal, the person's device away"},
      {How::leave, When::online, "leave, online"},
      {How::leave, When::refused_then_healed, "leave, posts refused with 503 then healed"},
      {How::leave, When::away, "leave, the person's device away"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // alice owns "Ops"; the private channel is bob's, with carol and without alice.
    Person alice(*server, dir.path(), "alice"), bob(*server, dir.path(), "bob"),
        carol(*server, dir.path(), "carol");
    const std::string team = workspaces_test::workspace(alice, {&bob, &carol});
    ASSERT_FALSE(team.empty());
    std::map<std::string, std::string> channels{{"#general", alice.channel(team, "general")["id"]}};
    const auto made = [&](Person& by, const char* name, bool public_, const std::vector<std::string>& with) {
      auto id =
          by.call("team_channel_create",
                  {{"team", team}, {"name", name}, {"topic", ""}, {"public", public_}, {"accounts", with}});
      EXPECT_TRUE(id) << id.error();
      return id ? nlohmann::json::parse(*id).get<std::string>() : std::string();
    };
    channels["a public channel"] = made(alice, "news", true, {bob.id, carol.id});
    channels["a private channel"] = made(bob, "finance", false, {carol.id});
    std::vector<Person*> everyone{&alice, &bob, &carol};
    // Who holds a channel: alice is not in the private one.
    const auto holders = [&](const std::string& what) {
      return what == "a private channel" ? std::vector<Person*>{&bob, &carol} : everyone;
    };
    const auto in_everything = [&] {
      for (const auto& [what, id] : channels)
        for (Person* p : holders(what)) {
          const auto c = conversation(*p, id);
          if (!c.is_object() || c["active"] != true || !lists(c["members"], carol.id)) return false;
        }
      return true;
    };
    for (int i = 0; i < 8 && !in_everything(); ++i) rounds(everyone, 1);
    ASSERT_TRUE(in_everything());

    if (row.when == When::refused_then_healed)
      server->fault({{"path", "/v1/s"}, {"prefix", true}, {"status", 503}, {"count", 100000}});
    // A removal whose commit meets a refusal of the moment waits for the server, said so.
    const std::string removed =
        row.when == When::refused_then_healed
            ? nlohmann::json(
                  {{"waiting", "Removing " + carol.id + "\u2026 this finishes when the server answers"}})
                  .dump()
            : "null";
    switch (row.how) {
      case How::ban:
        ASSERT_EQ(alice.call("team_ban", {{"team", team}, {"account", carol.id}, {"on", true}}), removed);
        break;
      case How::remove:
        ASSERT_EQ(alice.call("team_remove", {{"team", team}, {"accounts", {carol.id}}}), removed);
        break;
      case How::leave:
        ASSERT_EQ(carol.call("team_leave", {{"team", team}, {"leaveChannels", false}}), "null");
        break;
    }
    rounds({&alice, &bob}, 1);
    if (row.when == When::refused_then_healed && row.how != How::leave) {
      EXPECT_TRUE(lists(alice.team(team)["removing"], carol.id)) << alice.team(team).dump();
    }
    // The acting device starts again in the middle.
    alice.restart(*server);
    if (row.when == When::refused_then_healed) server->clear_faults();
    // A leave refused meanwhile goes out again in carol's round.
    if (row.how == How::leave && row.when != When::away) carol.round();

    // carol writes in each channel once the others hold her out of the workspace, before her device
    // has heard of it (one that was away, as it comes back).
    const auto carol_writes = [&] {
      for (const auto& [what, id] : channels)
        (void)carol.call("send_text", {{"conversation", id}, {"text", "carol in " + what}});
    };
    const auto out_of_the_workspace = [&] {
      return !lists(alice.team(team)["members"], carol.id) && !lists(bob.team(team)["members"], carol.id);
    };
    for (int i = 0; i < 6 && !out_of_the_workspace(); ++i) rounds({&alice, &bob}, 1);
    ASSERT_TRUE(out_of_the_workspace());
    if (row.when != When::away) carol_writes();

    std::vector<Person*> online{&alice, &bob};
    if (row.when != When::away) online.push_back(&carol);
    const auto out_of_everything = [&] {
      for (Person* p : {&alice, &bob}) {
        if (!p->team(team)["removing"].empty()) return false;
        for (const auto& [what, id] : channels)
          if (lists(conversation(*p, id)["members"], carol.id)) return false;
      }
      return true;
    };
    for (int i = 0; i < 10 && !out_of_everything(); ++i) rounds(online, 1);
    EXPECT_TRUE(out_of_everything()) << alice.team(team).dump() << "\n" << bob.team(team).dump();
    // carol's device comes back.
    if (row.when == When::away) {
      carol_writes();
      rounds({&carol, &alice, &bob}, 2);
    }

    for (const auto& [what, id] : channels) {
      SCOPED_TRACE(what);
      Person& poster = what == "a private channel" ? bob : alice;
      ASSERT_TRUE(
          app_test::ok(*poster.device, "send_text", {{"conversation", id}, {"text", "after, " + what}})
              .is_object());
    }
    rounds(everyone, 2);
    for (const auto& [what, id] : channels) {
      SCOPED_TRACE(what);
      for (Person* p : holders(what)) {
        if (p == &carol) continue;
        const auto c = conversation(*p, id);
        EXPECT_FALSE(lists(c["members"], carol.id)) << p->name;
        EXPECT_TRUE(has(bodies(*p, id), "after, " + what)) << p->name;
        EXPECT_FALSE(has(bodies(*p, id), "carol in " + what)) << p->name;
      }
      const auto theirs = conversation(carol, id);
      EXPECT_EQ(theirs["active"], false) << theirs.dump();
      EXPECT_EQ(theirs["alert"], "you were removed from this conversation");
      EXPECT_FALSE(has(bodies(carol, id), "after, " + what));
    }
    for (Person* p : {&alice, &bob}) EXPECT_FALSE(lists(p->team(team)["members"], carol.id)) << p->name;
  }
}

// bob, an admin, bans carol; the ban's record reaches everyone, but the removal's commit is refused
// and bob's device is gone for good. alice's device, the first that may ban carol, takes her out of
// the workspace, and then out of its channels.
TEST_F(ServerTest, ABanIsCarriedOutByTheFirstAdminWhenTheDeviceThatMadeItIsGone) {
  Person alice(*server, dir.path(), "alice"), bob(*server, dir.path(), "bob"),
      carol(*server, dir.path(), "carol");
  const std::string team = workspaces_test::workspace(alice, {&bob, &carol});
  ASSERT_FALSE(HasFailure());
  const std::string general = alice.channel(team, "general")["id"];
  ASSERT_EQ(alice.call("team_set_role", {{"team", team}, {"account", bob.id}, {"role", "admin"}}), "null");
  rounds({&alice, &bob, &carol}, 2);
  ASSERT_EQ(bob.team(team)["role"], "admin");

  server->fault({{"path", "/v1/send"}, {"status", 503}, {"count", 100000}});
  ASSERT_EQ(
      bob.call("team_ban", {{"team", team}, {"account", carol.id}, {"on", true}}),
      nlohmann::json({{"waiting", "Removing " + carol.id + "\u2026 this finishes when the server answers"}})
          .dump());
  EXPECT_TRUE(lists(bob.team(team)["removing"], carol.id));
  bob.device.reset();
  server->clear_faults();

  for (int i = 0; i < 6 && lists(conversation(alice, general)["members"], carol.id); ++i)
    rounds({&alice, &carol}, 1);
  EXPECT_FALSE(lists(alice.team(team)["members"], carol.id));
  EXPECT_FALSE(lists(conversation(alice, general)["members"], carol.id));
  EXPECT_TRUE(alice.team(team)["removing"].empty());
  rounds({&carol}, 1);
  EXPECT_EQ(conversation(carol, general)["active"], false);
  EXPECT_EQ(conversation(carol, team)["active"], false);
}

// bob, a member, takes carol out of the workspace and then out of #general, neither his to do.
// The workspace group's repair is to bring her back; while it is still due (its first attempt finds
// none of carol's keys) she is the workspace's for the channel's judges, so the channel's removal
// is refused and undone too.
TEST_F(ServerTest, SomeoneTakenOutWithoutTheRightStaysInTheChannels) {
  Person alice(*server, dir.path(), "alice"), bob(*server, dir.path(), "bob"),
      carol(*server, dir.path(), "carol");
  const std::string team = workspaces_test::workspace(alice, {&bob, &carol});
  ASSERT_FALSE(team.empty());
  const std::string general = alice.channel(team, "general")["id"];
  {
    auto session = bob.device->backend->state().current_session();
    ASSERT_TRUE(session) << session.error();
    std::lock_guard lock(session->state->lock);
    zolt_client::State& state = session->state->state;
    zolt_client::ReleaseAtNetwork release(state);
    for (const std::string& id : {team, general}) {
      auto out = zolt_client::team::workspace_mode::remove_members(state, *session->client, id, {carol.id});
      ASSERT_TRUE(out) << out.error().to_string();
    }
  }
  server->fault({{"path", "/v1/keys/"}, {"prefix", true}, {"status", 503}, {"count", 1}});
  alice.round();
  const auto back = [&] {
    return lists(conversation(alice, general)["members"], carol.id) &&
           conversation(carol, general)["active"] == true;
  };
  for (int i = 0; i < 8 && !back(); ++i) rounds({&alice, &carol}, 1);
  EXPECT_TRUE(back()) << conversation(alice, general).dump();
}

// The owner's device is away and bob, who is not in the private #finance, bans dave: carol and
// erin both take dave out of #finance at the same moment once their delay is up. The server takes
// one of the two commits; the other device merges it, and every device agrees.
TEST_F(ServerTest, TwoDevicesTakingSomeoneOutAtOnceEndWithOneCommit) {
  Person alice(*server, dir.path(), "alice"), bob(*server, dir.path(), "bob"),
      carol(*server, dir.path(), "carol"), dave(*server, dir.path(), "dave"),
      erin(*server, dir.path(), "erin");
  const std::string team = workspaces_test::workspace(alice, {&bob, &carol, &dave, &erin});
  ASSERT_FALSE(team.empty());
  for (Person* p : {&bob, &carol})
    ASSERT_EQ(alice.call("team_set_role", {{"team", team}, {"account", p->id}, {"role", "admin"}}), "null");
  auto made = alice.call("team_channel_create", {{"team", team},
                                                 {"name", "finance"},
                                                 {"topic", ""},
                                                 {"public", false},
                                                 {"accounts", {carol.id, dave.id, erin.id}}});
  ASSERT_TRUE(made) << made.error();
  const std::string finance = nlohmann::json::parse(*made);
  const std::vector<Person*> present{&bob, &carol, &dave, &erin};
  const auto held = [&] {
    for (Person* p : {&carol, &dave, &erin})
      if (conversation(*p, finance)["members"].size() != 4) return false;
    return bob.team(team)["role"] == "admin";
  };
  for (int i = 0; i < 8 && !held(); ++i) rounds({&alice, &bob, &carol, &dave, &erin}, 1);
  ASSERT_TRUE(held());

  // alice's device is away from here on.
  ASSERT_EQ(bob.call("team_ban", {{"team", team}, {"account", dave.id}, {"on", true}}), "null");
  rounds({&carol, &erin}, 1);
  EXPECT_TRUE(lists(conversation(carol, finance)["members"], dave.id)) << "taken out before the delay";
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  std::thread other([&] { erin.round(); });
  carol.round();
  other.join();
  const auto agreed = [&] {
    for (Person* p : {&carol, &erin})
      if (conversation(*p, finance)["members"] != nlohmann::json{alice.id, carol.id, erin.id}) return false;
    return conversation(dave, finance)["active"] == false;
  };
  for (int i = 0; i < 6 && !agreed(); ++i) {
    rounds(present, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(agreed()) << conversation(carol, finance).dump() << "\n" << conversation(erin, finance).dump();
  rounds({&alice}, 2);
  EXPECT_EQ(conversation(alice, finance)["members"], (nlohmann::json{alice.id, carol.id, erin.id}));
  for (Person* keeper : {&alice, &carol}) {
    int removals = 0, refused = 0;
    for (const auto& e : nlohmann::json::parse(*keeper->call("team_audit", {{"team", team}}))) {
      removals += e["conversation"] == finance && e["action"] == "member_removed" &&
                  e["detail"] == "removed " + dave.id;
      refused += e["action"] == "unauthorised";
    }
    EXPECT_EQ(removals, 1) << keeper->name;
    EXPECT_EQ(refused, 0) << keeper->name;
  }
}

// The owner's device is away and bob, who is not in the private #side, bans dave, or dave leaves
// the workspace: the others are due to take him out (of #side, or of the workspace group) one
// after another by their place in the group after alice's, the first of them half a second on and
// each later one a second after the one before, so the first commit reaches the later ones before
// they are due, where all at once they would race for the epoch.
TEST_F(ServerTest, TheOthersAreDueToTakeSomeoneOutOneAfterAnotherByTheirPlace) {
  for (const bool ban : {true, false}) {
    SCOPED_TRACE(ban ? "a ban, out of #side" : "a leave, out of the workspace group");
    Person alice(*server, dir.path(), "alice"), bob(*server, dir.path(), "bob"),
        carol(*server, dir.path(), "carol"), dave(*server, dir.path(), "dave"),
        erin(*server, dir.path(), "erin"), fay(*server, dir.path(), "fay"), gus(*server, dir.path(), "gus");
    const std::vector<Person*> others{&carol, &erin, &fay, &gus};
    const std::string team = workspaces_test::workspace(alice, {&bob, &carol, &dave, &erin, &fay, &gus});
    ASSERT_FALSE(team.empty());
    ASSERT_EQ(alice.call("team_set_role", {{"team", team}, {"account", bob.id}, {"role", "admin"}}), "null");
    auto made =
        alice.call("team_channel_create", {{"team", team},
                                           {"name", "side"},
                                           {"topic", ""},
                                           {"public", false},
                                           {"accounts", {carol.id, dave.id, erin.id, fay.id, gus.id}}});
    ASSERT_TRUE(made) << made.error();
    const std::string side = nlohmann::json::parse(*made);
    const auto held = [&] {
      for (Person* p : {&carol, &dave, &erin, &fay, &gus})
        if (conversation(*p, side)["members"].size() != 6) return false;
      return bob.team(team)["role"] == "admin";
    };
    for (int i = 0; i < 8 && !held(); ++i) rounds({&alice, &bob, &carol, &dave, &erin, &fay, &gus}, 1);
    ASSERT_TRUE(held());
    // The group's devices in its order, but dave's.
    const std::string group_id = ban ? side : team;
    std::vector<std::string> order;
    {
      auto session = carol.device->backend->state().current_session();
      ASSERT_TRUE(session) << session.error();
      std::lock_guard lock(session->state->lock);
      auto group = zolt_client::load_group(session->state->state, group_id);
      ASSERT_TRUE(group) << group.error().to_string();
      for (const auto& m : (*group)->members())
        if (!m.starts_with(dave.id + "/")) order.push_back(m);
    }
    ASSERT_TRUE(!order.empty() && order.front().starts_with(alice.id + "/"))
        << "alice's device is not the first";

    // alice's device is away from here on.
    if (ban)
      ASSERT_EQ(bob.call("team_ban", {{"team", team}, {"account", dave.id}, {"on", true}}), "null");
    else
      ASSERT_TRUE(dave.call("team_leave", {{"team", team}, {"leaveChannels", false}}));
    for (Person* p : others) {
      auto session = p->device->backend->state().current_session();
      ASSERT_TRUE(session) << session.error();
      const std::string device = session->device_id;
      const std::uint64_t before = zolt_client::now_ms();
      p->round();
      const std::uint64_t after = zolt_client::now_ms();
      std::optional<std::uint64_t> due;
      {
        std::lock_guard lock(session->state->lock);
        due = ban ? zolt_client::team::next_removal_due(session->state->state)
                  : zolt_client::next_leaver_due(session->state->state);
      }
      ASSERT_TRUE(due) << p->name << " has no removal due";
      const auto place =
          static_cast<std::uint64_t>(std::find(order.begin(), order.end(), device) - order.begin());
      ASSERT_LT(place, order.size()) << p->name;
      const std::uint64_t from = 500 + (place - 1) * 1000;
      EXPECT_GE(*due, before + from) << p->name << " at place " << place;
      EXPECT_LT(*due, after + from + 500) << p->name << " at place " << place;
    }
    EXPECT_TRUE(lists(conversation(carol, group_id)["members"], dave.id)) << "taken out before the delay";
  }
}

// What a person sent after the server took their removal reaches nobody, and their device says
// so: each such text is shown as not delivered, with the reason, never as sent; each text someone
// holds is shown as sent. Once when the person's device learns of the removal late (its texts
// after it all go), once while it sends a text every 50 ms through the removal, its loop running.
TEST_F(ServerTest, TheRemovedPersonsTextsThatNobodyHoldsAreShownAsNotDelivered) {
  const std::string reason = "You were removed from this conversation before it was delivered.";
  for (How how : {How::ban, How::remove}) {
    SCOPED_TRACE(how == How::ban ? "ban" : "removal");
    Person alice(*server, dir.path(), "alice"), bob(*server, dir.path(), "bob"),
        carol(*server, dir.path(), "carol"), dave(*server, dir.path(), "dave");
    const std::string team = workspaces_test::workspace(alice, {&bob, &carol, &dave});
    ASSERT_FALSE(team.empty());
    const std::string general = alice.channel(team, "general")["id"];
    const auto take_out = [&](const Person& p) {
      if (how == How::ban)
        EXPECT_EQ(alice.call("team_ban", {{"team", team}, {"account", p.id}, {"on", true}}), "null");
      else
        EXPECT_EQ(alice.call("team_remove", {{"team", team}, {"accounts", {p.id}}}), "null");
    };
    const auto send = [&](Person& p, const std::string& text) {
      auto sent = p.call("send_text", {{"conversation", general}, {"text", text}});
      return sent && nlohmann::json::parse(*sent).is_object();
    };
    const auto inbox_empty = [&](const Person& p) {
      const std::string device = p.device->status()["device"];
      return server->admin("GET", "/inbox?device=" + device)["items"].empty();
    };
    // The person's own texts as their chat shows them: text to the reason it was not delivered.
    const auto mine = [&](Person& p) {
      std::map<std::string, std::string> out;
      if (auto a = p.call("messages", {{"conversation", general}}))
        for (const auto& m : nlohmann::json::parse(*a))
          if (m["mine"] == true && m["body"].is_string()) out[m["body"]] = m.value("undelivered", "");
      return out;
    };
    const auto held = [&](const std::string& text) {
      return has(bodies(alice, general), text) || has(bodies(bob, general), text);
    };

    // carol's device learns of her removal only after she sent two more texts.
    ASSERT_TRUE(send(carol, "carol before"));
    rounds({&alice, &bob, &carol, &dave}, 1);
    take_out(carol);
    ASSERT_TRUE(send(carol, "carol after 1"));
    ASSERT_TRUE(send(carol, "carol after 2"));
    for (int i = 0; i < 6 && !(inbox_empty(alice) && inbox_empty(bob) && inbox_empty(carol)); ++i)
      rounds({&alice, &bob, &carol}, 1);
    EXPECT_EQ(mine(carol), (std::map<std::string, std::string>{
                               {"carol before", ""}, {"carol after 1", reason}, {"carol after 2", reason}}));
    EXPECT_TRUE(held("carol before"));
    EXPECT_FALSE(held("carol after 1"));

    // dave sends every 50 ms, his loop running, while he is taken out; his device has first caught
    // up with the channel (a sender behind the group's epoch reaches the devices ahead of it by a
    // second send, a moment after the first).
    dave.restart(*server, true);
    ASSERT_TRUE(app_test::soon([&] { return !lists(conversation(dave, general)["members"], carol.id); }));
    // alice and bob register their sealed keys for the channel's state after carol's removal at
    // their next round: until then a sealed send reaches them only by its fallback, a moment later
    // and so elsewhere in the server's order than dave's own copy.
    rounds({&alice, &bob}, 1);
    std::atomic<bool> refused{false};
    std::thread sender([&] {
      for (int n = 0; n < 400 && !refused; ++n) {
        if (!send(dave, "dave " + std::to_string(n))) refused = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    take_out(dave);
    sender.join();
    EXPECT_TRUE(refused) << "dave's sends went on after his removal";
    for (int i = 0; i < 10 && !(inbox_empty(alice) && inbox_empty(bob) && inbox_empty(dave)); ++i) {
      rounds({&alice, &bob}, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(app_test::soon([&] { return inbox_empty(dave); }));
    const auto shown = mine(dave);
    EXPECT_FALSE(shown.empty());
    for (const auto& [text, why] : shown) EXPECT_EQ(why, held(text) ? "" : reason) << text;
  }
}

// A text the server took after its sender's removal, whose answer reaches the sender's device only
// after its own copy came back there behind the removal: the text is shown as not delivered, with
// the reason, once its send answers, never as sent.
TEST_F(ServerTest, ATextWhoseCopyComesBackBeforeItsSendIsAnsweredIsShownAsNotDelivered) {
  const std::string reason = "You were removed from this conversation before it was delivered.";
  Person alice(*server, dir.path(), "alice"), bob(*server, dir.path(), "bob"),
      carol(*server, dir.path(), "carol");
  const std::string team = workspaces_test::workspace(alice, {&bob, &carol});
  ASSERT_FALSE(team.empty());
  const std::string general = alice.channel(team, "general")["id"];
  rounds({&alice, &bob, &carol}, 1);
  const std::string device = carol.device->status()["device"];
  const auto inbox_empty = [&] { return server->admin("GET", "/inbox?device=" + device)["items"].empty(); };
  ASSERT_TRUE(inbox_empty());
  EXPECT_EQ(alice.call("team_remove", {{"team", team}, {"accounts", {carol.id}}}), "null");

  // The text's send (sealed, to every device of the channel, hers among them) is served at once
  // and its answer held until released.
  const std::size_t before = server->admin("GET", "/sends")["sends"].size();
  const nlohmann::json to = {alice.device->status()["device"], bob.device->status()["device"], device};
  server->fault({{"path", "/v1/sealed/send"}, {"to", to}, {"action", "delay_reply"}, {"delay_ms", 600000}});
  std::optional<app::Answer> sent;
  std::thread sender([&] {
    sent = carol.call("send_text", {{"conversation", general}, {"text", "carol held"}});
  });
  const auto served = [&] {
    const auto sends = server->admin("GET", "/sends?after=" + std::to_string(before))["sends"];
    return std::any_of(sends.begin(), sends.end(), [&](const nlohmann::json& s) {
      return s["fault"] == "delay_reply" && s["served"] == true;
    });
  };
  const bool taken = app_test::soon(served);
  // Her round takes the removal and then the text's copy while the send waits for its answer.
  std::thread round([&] { carol.round(); });
  const bool copy_back = taken && app_test::soon(inbox_empty);
  server->admin("POST", "/faults/release");
  sender.join();
  round.join();
  ASSERT_TRUE(taken) << server->admin("GET", "/sends?after=" + std::to_string(before)).dump();
  EXPECT_TRUE(copy_back) << "carol's round did not take her inbox while her send waited";
  ASSERT_TRUE(sent && *sent) << "the send was refused";

  std::string shown = "not listed";
  if (auto a = carol.call("messages", {{"conversation", general}}))
    for (const auto& m : nlohmann::json::parse(*a))
      if (m["mine"] == true && m["body"] == "carol held") shown = m.value("undelivered", "");
  EXPECT_EQ(shown, reason);
  rounds({&alice, &bob}, 2);
  EXPECT_FALSE(has(bodies(alice, general), "carol held"));
  EXPECT_FALSE(has(bodies(bob, general), "carol held"));
}

}  // namespace teams_access_test
