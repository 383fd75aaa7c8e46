// Removal ends access promptly, whoever is away. A ban, a removal and a leave, each with the
// owner's device away, the channels' creator's, the acting device's from right after its command
// answered, or none, and with every answer heard, the log record's answer lost or the commit's:
// within 10 s every device that is there lists the person in no channel (#general, a public
// channel, a private one) and the workspace no longer holds them, and nothing posted 5 s after
// the command answered reaches them. Every device runs its own sync loop, as in the window. A
// device that was away agrees once it is back, and each channel lost the person in one commit.
// Where only the acting device can take them out, its own loop finishes a removal kept after a
// lost answer within seconds too.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kill_support.hpp"
#include "workspaces_support.hpp"

namespace teams_access_table_test {

using workspaces_test::Person;
using workspaces_test::rounds;
using Clock = std::chrono::steady_clock;

enum class How { ban, remove, leave };
enum class Away { owner, creator, actor, none };
enum class Lost { none, record, commit };

const char* name(How h) {
  return h == How::ban ? "Ban" : h == How::remove ? "Removal" : "Leave";
}
const char* name(Away a) {
  switch (a) {
    case Away::owner:
      return "OwnerAway";
    case Away::creator:
      return "CreatorAway";
    case Away::actor:
      return "ActorAwayAfterwards";
    case Away::none:
      return "EveryoneThere";
  }
  return "";
}
const char* name(Lost l) {
  return l == Lost::none     ? "every answer heard"
         : l == Lost::record ? "the record's answer lost"
                             : "the commit's answer lost";
}

nlohmann::json parsed(const app::Answer& a) {
  return a ? nlohmann::json::parse(*a, nullptr, false) : nlohmann::json();
}

bool lists(const nlohmann::json& list, const std::string& account) {
  return list.is_array() && std::find(list.begin(), list.end(), account) != list.end();
}

bool online(const Person& p) {
  return p.device != nullptr;
}

nlohmann::json conversation(Person& p, const std::string& id) {
  for (const auto& c : parsed(p.call("conversations")))
    if (c["id"] == id) return c;
  return nullptr;
}

// The device's conversations by id, read once.
std::map<std::string, nlohmann::json> conversations_by_id(Person& p) {
  std::map<std::string, nlohmann::json> out;
  for (const auto& c : parsed(p.call("conversations")))
    if (c["id"].is_string()) out[c["id"]] = c;
  return out;
}

bool shows(Person& p, const std::string& conversation_id, const std::string& text) {
  for (const auto& m : parsed(p.call("messages", {{"conversation", conversation_id}})))
    if (m.value("body", "") == text) return true;
  return false;
}

class AccessWorld : public app_test::ServerTest {
 protected:
  Person& add(const char* prefix) {
    people.push_back(std::make_unique<Person>(*server, dir.path(), prefix));
    return *people.back();
  }
  std::vector<Person*> all() {
    std::vector<Person*> out;
    for (auto& p : people) out.push_back(p.get());
    return out;
  }
  // Waits up to `limit` for `ready`; how long it took, or nothing.
  static std::optional<Clock::duration> within(Clock::duration limit, const std::function<bool()>& ready) {
    const auto start = Clock::now();
    while (Clock::now() - start < limit) {
      if (ready()) return Clock::now() - start;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (ready()) return Clock::now() - start;
    return std::nullopt;
  }

  // The same for `ready` of each of `who`: each poll asks only those not ready yet, and once all
  // were, every one of them once more.
  static std::optional<Clock::duration> within_each(Clock::duration limit, const std::vector<Person*>& who,
                                                    const std::function<bool(Person&)>& ready) {
    const auto start = Clock::now();
    std::vector<Person*> left = who;
    for (;;) {
      std::erase_if(left, [&](Person* p) { return ready(*p); });
      if (left.empty()) {
        if (std::all_of(who.begin(), who.end(), [&](Person* p) { return ready(*p); }))
          return Clock::now() - start;
        left = who;
      }
      if (Clock::now() - start >= limit) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Rounds one at a time until `settled` holds (8 at most), then every device (of `who`, or of
  // everyone) started again with its loop on.
  void settle_then_loop(const std::function<bool()>& settled) { settle_then_loop(settled, all()); }
  void settle_then_loop(const std::function<bool()>& settled, const std::vector<Person*>& who) {
    for (int i = 0; i < 8 && !settled(); ++i) rounds(who, 1);
    ASSERT_TRUE(settled());
    for (Person* p : who) {
      p->restart(*server, true);
      device_of[p->id] = p->device->status()["device"];
    }
  }

  std::vector<std::unique_ptr<Person>> people;
  std::map<std::string, std::string> device_of;  // account to its one device
};

class AccessTable : public AccessWorld, public ::testing::WithParamInterface<std::tuple<How, Away>> {};

TEST_P(AccessTable, NobodyGoneReadsOnAndEveryDeviceAgreesWithinSeconds) {
  const auto [how, away] = GetParam();
  // alice owns the workspace; bob is an admin (with the actor away, one admin per row acts);
  // carol makes the public #news with everyone and the private #finance without the admins; one
  // person goes in each row. Names sort in that order, so alice's device is the first of every
  // group it is in.
  Person& alice = add("alice");
  Person& carol = add("carol");
  std::vector<Person*> admins{&add("bob")};
  if (away == Away::actor && how != How::leave) {
    admins.push_back(&add("bea"));
    admins.push_back(&add("ben"));
  }
  std::vector<Person*> gone{&add("dave"), &add("erin"), &add("fay")};
  std::vector<Person*> others;
  for (Person* p : all())
    if (p != &alice) others.push_back(p);
  const std::string team = workspaces_test::workspace(alice, others);
  ASSERT_FALSE(HasFailure());
  for (Person* a : admins)
    ASSERT_EQ(alice.call("team_set_role", {{"team", team}, {"account", a->id}, {"role", "admin"}}), "null");
  std::vector<std::string> everyone_but_carol, finance_people{alice.id};
  for (Person* p : all())
    if (p != &carol) everyone_but_carol.push_back(p->id);
  for (Person* p : gone) finance_people.push_back(p->id);
  rounds(all(), 2);
  std::map<std::string, std::string> channels{{"#general", alice.channel(team, "general")["id"]}};
  const auto make = [&](const char* title, bool public_, const std::vector<std::string>& with) {
    auto id = parsed(carol.call(
        "team_channel_create",
        {{"team", team}, {"name", title}, {"topic", ""}, {"public", public_}, {"accounts", with}}));
    EXPECT_TRUE(id.is_string()) << title;
    return id.is_string() ? id.get<std::string>() : std::string();
  };
  channels["#news"] = make("news", true, everyone_but_carol);
  channels["#finance"] = make("finance", false, finance_people);
  const auto holders = [&](const std::string& what) {
    if (what != "#finance") return all();
    std::vector<Person*> out{&alice, &carol};
    out.insert(out.end(), gone.begin(), gone.end());
    return out;
  };
  const auto settled = [&] {
    for (const auto& [what, id] : channels)
      for (Person* p : holders(what)) {
        const auto c = conversation(*p, id);
        if (!c.is_object() || c["active"] != true || c["members"].size() != holders(what).size())
          return false;
      }
    return true;
  };
  ASSERT_NO_FATAL_FAILURE(settle_then_loop(settled));

  for (std::size_t row = 0; row < gone.size(); ++row) {
    const Lost lost = static_cast<Lost>(row);
    SCOPED_TRACE(name(lost));
    Person& person = *gone[row];
    Person& actor = how == How::leave ? person : *admins[away == Away::actor ? row : 0];
    Person* away_one = away == Away::owner ? &alice : away == Away::creator ? &carol : nullptr;
    if (away_one) away_one->device.reset();

    // The lost answer: the actor's first post into the workspace group (the log's record: a ban,
    // or the role of someone removed; or the leave), or its first commit there; a leave's commit
    // is another device's, the first to come.
    // A removal's record (its person kept as a guest) follows its commit, to those left.
    // Still in the workspace after this row: not its person, nor an earlier row's.
    const auto stays = [&](const Person* p) {
      return std::find(gone.begin(), gone.begin() + static_cast<std::ptrdiff_t>(row) + 1, p) ==
             gone.begin() + static_cast<std::ptrdiff_t>(row) + 1;
    };
    // The actor's send into the group reaches at least everyone who stays (and the person, but for
    // a removal's record), whatever an earlier row's commit still leaves in it.
    std::vector<std::string> to_has;
    for (Person* p : all())
      if (p != &actor && (stays(p) || (p == &person && !(how == How::remove && lost == Lost::record))))
        to_has.push_back(device_of[p->id]);
    const nlohmann::json actors_send{
        {"sender", device_of[actor.id]}, {"to_has", to_has}, {"action", "cut_served"}};
    if (lost == Lost::record) {
      nlohmann::json rule = actors_send;
      rule["path"] = "/v1/sealed/send";
      server->fault(rule);
    } else if (lost == Lost::commit && how == How::leave) {
      server->fault({{"path", "/v1/send"}, {"action", "cut_served"}});
    } else if (lost == Lost::commit) {
      nlohmann::json rule = actors_send;
      rule["path"] = "/v1/send";
      server->fault(rule);
    }

    app::Answer answer;
    switch (how) {
      case How::ban:
        answer = actor.call("team_ban", {{"team", team}, {"account", person.id}, {"on", true}});
        break;
      case How::remove:
        answer = actor.call("team_remove", {{"team", team}, {"accounts", {person.id}}});
        break;
      case How::leave:
        answer = actor.call("team_leave", {{"team", team}, {"leaveChannels", false}});
        break;
    }
    const auto answered = Clock::now();
    EXPECT_TRUE(answer.has_value()) << answer.error();
    if (away == Away::actor) actor.device.reset();
    // The command's send met its lost answer (or the round's, when the round took the record
    // first); a leave's commit meets it once it comes.
    const auto faults_left = [&] { return server->admin("GET", "/faults")["faults"].size(); };
    if (how != How::leave || lost != Lost::commit)
      EXPECT_TRUE(within(std::chrono::seconds(60), [&] { return faults_left() == 0; }))
          << "the lost answer was never met";

    // Every device that is there lists them in no channel and out of the workspace.
    const auto out_everywhere = [&] {
      for (Person* p : all()) {
        if (!online(*p) || !stays(p)) continue;
        if (lists(p->team(team)["members"], person.id)) return false;
        for (const auto& [what, id] : channels)
          if (lists(conversation(*p, id)["members"], person.id)) return false;
      }
      if (online(person))
        for (const auto& [what, id] : channels)
          if (conversation(person, id)["active"] == true) return false;
      return true;
    };
    const auto took = within(std::chrono::seconds(60), out_everywhere);
    if (!took)
      for (Person* p : all())
        if (online(*p)) {
          ADD_FAILURE() << p->name << ": " << p->team(team).dump();
          for (const auto& [what, id] : channels)
            ADD_FAILURE() << p->name << " " << what << ": " << conversation(*p, id).dump();
        }
    ASSERT_TRUE(took) << "still in after a minute";
    EXPECT_LE(*took, std::chrono::seconds(10)) << std::chrono::duration<double>(*took).count() << " s";
    EXPECT_EQ(faults_left(), 0u) << "no commit's answer was lost";
    server->clear_faults();

    // 5 s after the command answered, each channel hears from someone there.
    std::this_thread::sleep_until(answered + std::chrono::seconds(5));
    std::map<std::string, std::string> posts;
    for (const auto& [what, id] : channels)
      for (Person* p : holders(what))
        if (online(*p) && stays(p)) {
          posts[id] = "after " + std::string(name(lost)) + " in " + what;
          EXPECT_TRUE(parsed(p->call("send_text", {{"conversation", id}, {"text", posts[id]}})).is_object())
              << p->name << " in " << what;
          break;
        }

    // Those away come back and agree; the posts reach everyone but the person.
    if (away_one) away_one->restart(*server, true);
    if (!online(actor)) actor.restart(*server, true);
    EXPECT_TRUE(within(std::chrono::seconds(60), out_everywhere))
        << "a device that came back still lists them";
    const auto heard = [&] {
      for (const auto& [what, id] : channels)
        for (Person* p : holders(what))
          if (stays(p) && !shows(*p, id, posts[id])) return false;
      return true;
    };
    EXPECT_TRUE(within(std::chrono::seconds(60), heard)) << "a post did not reach the others";
    for (const auto& [what, id] : channels) EXPECT_FALSE(shows(person, id, posts[id])) << what;
    // One commit took them out of each group, on every device that keeps the audit trail.
    auto groups = channels;
    groups["the workspace group"] = team;
    for (Person* keeper : {&alice, admins.front()}) {
      if (!online(*keeper)) continue;
      const auto audit = parsed(keeper->call("team_audit", {{"team", team}}));
      for (const auto& [what, id] : groups) {
        if (what == "#finance" && keeper != &alice) continue;
        int removals = 0;
        for (const auto& e : audit)
          removals += e["conversation"] == id && e["action"] == "member_removed" &&
                      (e["detail"] == "removed " + person.id || e["detail"] == person.id + " left");
        EXPECT_EQ(removals, 1) << keeper->name << " in " << what;
      }
    }
  }
}

// Where only the acting device can take the person out (a private channel of the two of them),
// a removal kept after a lost answer, or a channel's removal refused once, is finished by the
// acting device's own loop within seconds of the server answering again, not a long poll later.
TEST_F(AccessWorld, ARemovalKeptOnTheActingDeviceIsFinishedWithinSeconds) {
  Person& alice = add("alice");
  struct Row {
    How how;
    const char* name;
    nlohmann::json fault;  // without its recipients
  };
  const Row rows[] = {
      {How::ban, "a ban, the record's answer lost", {{"path", "/v1/sealed/send"}, {"action", "cut_served"}}},
      {How::ban, "a ban, the commit's answer lost", {{"path", "/v1/send"}, {"action", "cut_served"}}},
      {How::remove,
       "a removal, the record's answer lost",
       {{"path", "/v1/sealed/send"}, {"action", "cut_served"}}},
      {How::remove, "a removal, the commit's answer lost", {{"path", "/v1/send"}, {"action", "cut_served"}}},
      {How::remove, "a removal, the channel's commit refused once", {{"path", "/v1/send"}, {"status", 503}}},
  };
  std::vector<Person*> gone;
  for (std::size_t i = 0; i < std::size(rows); ++i) gone.push_back(&add("dan"));
  const std::string team = workspaces_test::workspace(alice, gone);
  ASSERT_FALSE(HasFailure());
  std::vector<std::string> duos;
  for (Person* p : gone) {
    auto id = parsed(alice.call(
        "team_channel_create",
        {{"team", team}, {"name", "duo"}, {"topic", ""}, {"public", false}, {"accounts", {p->id}}}));
    ASSERT_TRUE(id.is_string());
    duos.push_back(id);
  }
  const auto held = [&] {
    for (std::size_t i = 0; i < gone.size(); ++i)
      if (conversation(*gone[i], duos[i])["active"] != true) return false;
    return true;
  };
  ASSERT_NO_FATAL_FAILURE(settle_then_loop(held));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    Person& person = *gone[i];
    // alice's record, or commit, into the workspace group, which reaches at least the people of
    // the later rows (and a banned person's own device), whatever an earlier row's commit still
    // leaves in it; the refused one into the channel.
    nlohmann::json rule = row.fault;
    if (std::string(row.name).find("channel") == std::string::npos) {
      std::vector<std::string> to_has;
      for (std::size_t j = i + 1; j < gone.size(); ++j) to_has.push_back(device_of[gone[j]->id]);
      if (!(row.how == How::remove && row.fault["path"] == "/v1/sealed/send"))
        to_has.push_back(device_of[person.id]);
      rule["sender"] = device_of[alice.id];
      rule["to_has"] = to_has;
    } else {
      rule["to"] = {device_of[person.id]};
    }
    server->fault(rule);
    const app::Answer answer =
        row.how == How::ban ? alice.call("team_ban", {{"team", team}, {"account", person.id}, {"on", true}})
                            : alice.call("team_remove", {{"team", team}, {"accounts", {person.id}}});
    EXPECT_TRUE(answer.has_value()) << answer.error();
    // Met by the command's send, or by the round's when it took the record first.
    EXPECT_TRUE(within(std::chrono::seconds(60), [&] {
      return server->admin("GET", "/faults")["faults"].empty();
    })) << "the lost answer was never met";
    server->clear_faults();
    const auto took = within(std::chrono::seconds(60), [&] {
      return !lists(conversation(alice, duos[i])["members"], person.id) &&
             conversation(person, duos[i])["active"] == false;
    });
    ASSERT_TRUE(took) << "still in after a minute";
    EXPECT_LE(*took, std::chrono::seconds(10)) << std::chrono::duration<double>(*took).count() << " s";
  }
}

// Each signed send of a ban, a removal and a leave (counted from the server's log of sends for
// one run without a fault: the log's record, the workspace group's commit, a commit per channel)
// meets each fault: the connection cut before the server has it, its answer lost after the server
// served it, a 503, or the acting device killed (SIGKILL) while the server holds the request or
// after it served it, then started again. Each row is left alone, or the same command is asked
// again. Within 10 s of the fault clearing (the command asked again and the restart after a kill
// among them) every device there lists the person in no channel and out of the workspace (banned
// in its log, or kept there as a guest), the next post reaches everyone but them, a post of
// another made meanwhile reaches everyone there, no answer was a failure, and each group lost them
// in one commit. The other devices hold still until the actor's send has met its fault, as in the
// run that counted the sends: else they would take the person out of a channel before the actor
// does, and its send there would not come. The rows run in small workspaces of a few people each,
// one going in each row: every post reaches every device there, so the cost grows with the people
// in one.
enum class Fault { cut, cut_served, busy, kill_held, kill_served };
struct FaultRow {
  const char* name;
  nlohmann::json rule;
  bool kill;
};
constexpr int kHoldMs = 1500;
FaultRow fault_row(Fault f) {
  switch (f) {
    case Fault::cut:
      return {"Cut", {{"action", "cut"}}, false};
    case Fault::cut_served:
      return {"AnswerLostAfterServing", {{"action", "cut_served"}}, false};
    case Fault::busy:
      return {"Busy", {{"action", "status"}, {"status", 503}, {"error", "busy"}}, false};
    case Fault::kill_held:
      return {"KilledWhileHeld", {{"action", "delay"}, {"delay_ms", kHoldMs}}, true};
    case Fault::kill_served:
      return {"KilledAfterServing", {{"action", "delay_reply"}, {"delay_ms", kHoldMs}}, true};
  }
  return {};
}

class RemovalFaultTable : public AccessWorld, public ::testing::WithParamInterface<std::tuple<How, Fault>> {
 protected:
  // alice owns the workspace and bans or removes; carol posts; erin only stays; the rest go, one
  // in each row; all of them in #general and the private #finance.
  struct World {
    Person* alice;
    Person* carol;
    Person* erin;
    std::vector<Person*> gone;
    std::vector<Person*> members;
    std::string team;
    std::map<std::string, std::string> channels;
  };
  static constexpr std::size_t kGoingPerWorld = 4;
  void make_world(World& w) {
    w.alice = &add("alice");
    w.carol = &add("carol");
    w.erin = &add("erin");
    w.gone.clear();
    for (std::size_t i = 0; i < kGoingPerWorld; ++i) w.gone.push_back(&add("dave"));
    w.members = {w.alice, w.carol, w.erin};
    w.members.insert(w.members.end(), w.gone.begin(), w.gone.end());
    const std::vector<Person*> others(w.members.begin() + 1, w.members.end());
    w.team = workspaces_test::workspace(*w.alice, others);
    ASSERT_FALSE(w.team.empty());
    std::vector<std::string> finance_people;
    for (Person* p : others) finance_people.push_back(p->id);
    auto finance = parsed(w.alice->call("team_channel_create", {{"team", w.team},
                                                                {"name", "finance"},
                                                                {"topic", ""},
                                                                {"public", false},
                                                                {"accounts", finance_people}}));
    ASSERT_TRUE(finance.is_string());
    w.channels = {{"#general", w.alice->channel(w.team, "general")["id"]}, {"#finance", finance}};
    ASSERT_NO_FATAL_FAILURE(settle_then_loop(
        [&] {
          for (const auto& [what, id] : w.channels)
            for (Person* p : w.members) {
              const auto c = conversation(*p, id);
              if (!c.is_object() || c["active"] != true || c["members"].size() != w.members.size())
                return false;
            }
          return true;
        },
        w.members));
  }
  // The sends of `device` from the `first`th of the server's log on (to the `last`th), as the
  // fault switch counts them for a sender with `to_has`: its signed ones, and the sealed ones that
  // leave it out; either naming every device of `to_has`, as its sends into the workspace's groups
  // do, where another's receipt to one member does not.
  std::vector<nlohmann::json> sent_by(const std::string& device, const std::vector<std::string>& to_has,
                                      std::size_t first,
                                      std::size_t last = std::numeric_limits<std::size_t>::max()) {
    std::vector<nlohmann::json> out;
    for (const auto& s : server->admin("GET", "/sends?after=" + std::to_string(first))["sends"]) {
      const bool names_all =
          std::all_of(to_has.begin(), to_has.end(), [&](const std::string& d) { return lists(s["to"], d); });
      if (s["n"].get<std::size_t>() < last && names_all &&
          (s["path"] == "/v1/send" ? s["device"] == device : !lists(s["to"], device)))
        out.push_back(s);
    }
    return out;
  }
  // The devices of `who` held still while it lasts: a thread of its own holds each one's
  // client-state lock, so their loops, uploads and receipts stop at their next step and send
  // nothing. Nothing may ask them anything meanwhile.
  class HeldStill {
   public:
    explicit HeldStill(const std::vector<Person*>& who) {
      std::vector<std::shared_ptr<zolt_client::SharedState>> states;
      for (Person* p : who) {
        if (!p->device) continue;
        if (auto session = p->device->backend->state().current_session()) states.push_back(session->state);
      }
      std::promise<void> taken;
      auto all_taken = taken.get_future();
      holder_ = std::thread([this, states = std::move(states), taken = std::move(taken)]() mutable {
        for (auto& s : states) s->lock.lock();
        taken.set_value();
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return released_; });
        for (auto it = states.rbegin(); it != states.rend(); ++it) (*it)->lock.unlock();
      });
      all_taken.wait();
    }
    HeldStill(const HeldStill&) = delete;
    HeldStill& operator=(const HeldStill&) = delete;
    ~HeldStill() { release(); }
    void release() {
      {
        std::lock_guard l(m_);
        released_ = true;
      }
      cv_.notify_all();
      if (holder_.joinable()) holder_.join();
    }

   private:
    std::mutex m_;
    std::condition_variable cv_;
    bool released_ = false;
    std::thread holder_;
  };
  std::size_t send_count() { return server->admin("GET", "/sends")["sends"].size(); }
  // Until nobody has sent anything for a while (the receipts of the last posts among them), so
  // the send a rule counts is the row's own.
  void quiet() {
    for (int i = 0; i < 100; ++i) {
      const std::size_t n = send_count();
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      if (send_count() == n) return;
    }
    ADD_FAILURE() << "the devices never went quiet";
  }
};

TEST_P(RemovalFaultTable, EverySendMeetsTheFaultAndThePersonIsOutOnceEverywhere) {
  const auto [how, fault] = GetParam();
  const FaultRow f = fault_row(fault);
  World w;
  std::size_t next = 0;   // the next of the world's people to go
  std::size_t sends = 0;  // the actor's sends without a fault
  std::size_t row = 0;
  // Whether the row's send came.
  const auto run = [&](std::optional<std::size_t> k, bool again, bool& met) {
    if (next == w.gone.size()) {
      // The world's devices stop; the next rows run in a fresh one.
      for (Person* p : w.members) p->device.reset();
      next = 0;
    }
    if (next == 0) ASSERT_NO_FATAL_FAILURE(make_world(w));
    const std::size_t at = next++;
    ++row;
    Person& person = *w.gone[at];
    Person& alice = *w.alice;
    Person& carol = *w.carol;
    Person& actor = how == How::leave ? person : alice;
    const auto& channels = w.channels;
    const std::string& team = w.team;
    // The actor's sends into the workspace's groups name these, who stay.
    const std::vector<std::string> witnesses = how == How::leave
                                                   ? std::vector{device_of[alice.id], device_of[carol.id]}
                                                   : std::vector{device_of[carol.id], device_of[w.erin->id]};
    const auto stays = [&](const Person* p) {
      return std::find(w.gone.begin(), w.gone.begin() + static_cast<std::ptrdiff_t>(at) + 1, p) ==
             w.gone.begin() + static_cast<std::ptrdiff_t>(at) + 1;
    };
    const auto ask = [&](app_test::Device& d) -> app::Answer {
      if (how == How::ban) return d.call("team_ban", {{"team", team}, {"account", person.id}, {"on", true}});
      if (how == How::remove) return d.call("team_remove", {{"team", team}, {"accounts", {person.id}}});
      return d.call("team_leave", {{"team", team}, {"leaveChannels", false}});
    };
    // The others hold still until the actor's send has met the fault (or the command without one
    // has answered): the sends the server logs meanwhile are the actor's own, so its kth is the
    // same send in every run, where the others would take the person out of a channel first.
    std::vector<Person*> others;
    for (Person* p : w.members)
      if (p != &actor) others.push_back(p);
    HeldStill held(others);
    ASSERT_NO_FATAL_FAILURE(quiet());
    const std::size_t first = send_count();
    std::vector<app::Answer> answers;
    Clock::time_point cleared;
    met = !k;
    if (k) {
      nlohmann::json rule = f.rule;
      rule["path"] = {"/v1/send", "/v1/sealed/send"};
      rule["method"] = "POST";
      rule["sender"] = device_of[actor.id];
      rule["to_has"] = witnesses;
      rule["skip"] = *k;
      if (f.kill) {
        actor.device.reset();  // the child owns its state now
        const app_test::Killed killed = app_test::killed_at_fault(
            *server, actor.data, actor.keys, rule, kHoldMs, [&](app_test::Device& d) { (void)ask(d); });
        ASSERT_NE(killed, app_test::Killed::other) << "the acting device did not die of the kill";
        met = killed == app_test::Killed::yes;
        cleared = Clock::now();
        held.release();
        actor.restart(*server, true);
      } else {
        server->fault(rule);
        answers.push_back(ask(*actor.device));
        met = server->admin("GET", "/faults")["faults"].empty();
        server->clear_faults();
        cleared = Clock::now();
        held.release();
      }
    } else {
      answers.push_back(ask(*actor.device));
      cleared = Clock::now();
      const std::size_t last = send_count();
      held.release();
      // A send the server refused took no step of the change.
      sends = 0;
      for (const auto& s : sent_by(device_of[actor.id], witnesses, first, last)) {
        sends += s["status"] == 200;
        std::cout << "# a send: " << s.dump() << "\n";
      }
    }
    // A post of another while the change is under way.
    const std::string meanwhile = "meanwhile row " + std::to_string(row);
    EXPECT_TRUE(
        parsed(carol.call("send_text", {{"conversation", channels.at("#general")}, {"text", meanwhile}}))
            .is_object());
    if (again && met) answers.push_back(ask(*actor.device));
    for (const auto& a : answers) EXPECT_TRUE(a.has_value()) << "answered a failure: " << a.error();

    // Every device there lists them in no channel and out of the workspace, its log holding them
    // as banned, or as a guest who may change nothing there.
    std::vector<Person*> there, person_and_there{&person};
    for (Person* p : w.members)
      if (stays(p)) there.push_back(p);
    person_and_there.insert(person_and_there.end(), there.begin(), there.end());
    const auto out_everywhere = [&](Person& p) {
      const auto held = conversations_by_id(p);
      if (&p == &person) {
        for (const auto& [what, id] : channels)
          if (held.contains(id) && held.at(id)["active"] == true) return false;
        return true;
      }
      const auto view = p.team(team);
      if (lists(view["members"], person.id)) return false;
      if (how == How::ban && !lists(view["banned"], person.id)) return false;
      if (how == How::remove && view["roles"].value(person.id, "") != "guest") return false;
      for (const auto& [what, id] : channels)
        if (held.contains(id) && lists(held.at(id)["members"], person.id)) return false;
      return true;
    };
    // Timed from the fault's clearing: the command asked again, and the acting device's restart
    // after its kill, come within the 10 s.
    const auto took = within_each(std::chrono::seconds(60), person_and_there, out_everywhere);
    if (took) {
      const auto since = Clock::now() - cleared;
      std::cout << "# out everywhere " << std::chrono::duration<double>(since).count()
                << " s after the fault cleared\n";
      EXPECT_LE(since, std::chrono::seconds(10));
    }
    if (!took) {
      for (Person* p : w.members)
        if (p == &person || stays(p)) {
          ADD_FAILURE() << p->name << ": " << p->team(team).dump();
          for (const auto& [what, id] : channels)
            ADD_FAILURE() << p->name << " " << what << ": " << conversation(*p, id).dump();
        }
      FAIL() << "still in a minute after the fault cleared; the actor's sends: "
             << nlohmann::json(sent_by(device_of[actor.id], witnesses, first)).dump();
    }
    std::map<std::string, std::string> posts;
    for (const auto& [what, id] : channels) {
      posts[id] = "after row " + std::to_string(row) + " in " + what;
      EXPECT_TRUE(parsed(carol.call("send_text", {{"conversation", id}, {"text", posts[id]}})).is_object())
          << what;
    }
    const auto heard = [&](Person& p) {
      if (!shows(p, channels.at("#general"), meanwhile)) return false;
      for (const auto& [what, id] : channels)
        if (!shows(p, id, posts[id])) return false;
      return true;
    };
    EXPECT_TRUE(within_each(std::chrono::seconds(60), there, heard)) << "a post did not reach everyone there";
    for (const auto& [what, id] : channels) EXPECT_FALSE(shows(person, id, posts[id])) << what;
    // One commit took them out of each group.
    auto groups = channels;
    groups["the workspace group"] = team;
    const auto audit = parsed(alice.call("team_audit", {{"team", team}}));
    for (const auto& [what, id] : groups) {
      int removals = 0;
      for (const auto& e : audit)
        removals += e["conversation"] == id && e["action"] == "member_removed" &&
                    (e["detail"] == "removed " + person.id || e["detail"] == person.id + " left");
      EXPECT_EQ(removals, 1) << what;
    }
  };

  bool met = true;
  {
    SCOPED_TRACE("without a fault");
    ASSERT_NO_FATAL_FAILURE(run(std::nullopt, false, met));
  }
  ASSERT_GE(sends, 1u) << "the command sent nothing";
  for (std::size_t k = 0; k < sends; ++k)
    for (bool again : {false, true}) {
      SCOPED_TRACE("send " + std::to_string(k + 1) + " of " + std::to_string(sends) + ", " +
                   (again ? "asked again" : "left alone"));
      ASSERT_NO_FATAL_FAILURE(run(k, again, met));
      EXPECT_TRUE(met) << "the send never came";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, RemovalFaultTable,
                         ::testing::Combine(::testing::Values(How::ban, How::remove, How::leave),
                                            ::testing::Values(Fault::cut, Fault::cut_served, Fault::busy,
                                                              Fault::kill_held, Fault::kill_served)),
                         [](const ::testing::TestParamInfo<RemovalFaultTable::ParamType>& info) {
                           return std::string(name(std::get<0>(info.param))) +
                                  fault_row(std::get<1>(info.param)).name;
                         });

INSTANTIATE_TEST_SUITE_P(Rows, AccessTable,
                         ::testing::Combine(::testing::Values(How::ban, How::remove, How::leave),
                                            ::testing::Values(Away::owner, Away::creator, Away::actor,
                                                              Away::none)),
                         [](const ::testing::TestParamInfo<AccessTable::ParamType>& info) {
                           return std::string(name(std::get<0>(info.param))) +
                                  std::string(name(std::get<1>(info.param)));
                         });

}  // namespace teams_access_table_test
