// Task trees from granted systems: who may publish, which snapshot wins, and the cleaning of the
// tasks with their parent links; the text cleaners and mention targets beside them.

#include "zolt_client/team/tree.hpp"

#include "support.hpp"
#include "zolt_client/base/stamps.hpp"

namespace team_test {
namespace {

constexpr std::string_view kBot = "bot@home.test";
constexpr std::string_view kBotHost = "bot@home.test/host";

// The defaults give a root task that passes the cleaning, so a test changes only the field it is
// about.
TreeTask task(std::string id, std::optional<std::string> parent = std::nullopt, std::string title = "t") {
  TreeTask t;
  t.id = std::move(id);
  t.parent = std::move(parent);
  t.title = std::move(title);
  t.status = "running";
  return t;
}

std::vector<std::string> ids(const std::vector<TreeTask>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t.id);
  return out;
}

// The id must be present, since the search result is dereferenced unchecked; the reference points
// into tasks and lasts no longer than it.
const TreeTask& by_id(const std::vector<TreeTask>& tasks, std::string_view id) {
  return *std::find_if(tasks.begin(), tasks.end(), [&](const TreeTask& t) { return t.id == id; });
}

class Trees : public TeamTest {
 protected:
  // Meets every condition for publishing at once: membership, a system grant, a pinned device and
  // a verified contact. The test below can then take away one at a time.
  void SetUp() override {
    conv(kConv, ConvKind::channel, {"bot@home.test", "me@home.test"});
    state.ws.prefs.systems["bot@home.test"] = SystemGrant{1, "Bot", true};
    Contact c;
    c.account = "bot@home.test";
    c.devices[std::string(kBotHost)] = PinnedDevice{};
    c.verified = true;
    state.contacts["bot@home.test"] = c;
  }
  // One returned event means the snapshot was stored, an empty list that it was refused. The host
  // text is untidy on purpose, to show that it is cleaned, and the device stays kBotHost even when
  // another account is passed.
  std::vector<ClientEvent> publish(std::uint64_t ts, std::vector<TreeTask> tasks = {task("a")},
                                   std::string_view account = kBot) {
    return team::tree::apply_task_tree({state, kConv, std::string(kBotHost), std::string(account)}, ts,
                                       " host\n1 ", tasks);
  }
};

TEST_F(Trees, OnlyAStrictlyNewerSnapshotFromAGrantedVerifiedMemberIsStored) {
  ASSERT_EQ(publish(kNow - 10).size(), 1u);
  const auto& stored = state.ws.trees.at(kConv);
  EXPECT_EQ(stored.host, "host 1");
  EXPECT_EQ(stored.from, kBotHost);
  EXPECT_EQ(state.conversations[kConv].tree_ts, kNow - 10);
  EXPECT_TRUE(publish(kNow - 10).empty()) << "the same ts";
  // The ts as sent: further ahead of this clock than the lead, ignored; ahead by the lead at most,
  // stored as it is, so a snapshot between this clock and it is older and ignored.
  EXPECT_TRUE(publish(kNow + max_stamp_lead_ms + 1).empty());
  EXPECT_EQ(publish(kNow + max_stamp_lead_ms).size(), 1u);
  EXPECT_EQ(state.ws.trees.at(kConv).ts, kNow + max_stamp_lead_ms);
  EXPECT_EQ(state.conversations[kConv].tree_ts, kNow + max_stamp_lead_ms);
  EXPECT_TRUE(publish(kNow + 60'000).empty());

  set_now(kNow + 1000);
  // With the clock 1000 ms on, the furthest stamp accepted is kNow + 1000 + max_stamp_lead_ms.
  // This one is 500 ms under that and 500 ms above the stored one, so its time is no reason to
  // refuse it and each refusal below comes from the condition just changed.
  const std::uint64_t newer = kNow + max_stamp_lead_ms + 500;
  state.contacts["bot@home.test"].devices.begin()->second.changed_to = "new key";
  EXPECT_TRUE(publish(newer).empty()) << "keys changed";
  state.contacts["bot@home.test"].devices.begin()->second.changed_to.reset();
  state.contacts["bot@home.test"].verified = false;
  EXPECT_TRUE(publish(newer).empty()) << "not verified";
  state.contacts["bot@home.test"].verified = true;
  state.conversations[kConv].members = {"me@home.test"};
  EXPECT_TRUE(publish(newer).empty()) << "not a member";
  EXPECT_TRUE(publish(newer, {task("a")}, "me@home.test").empty()) << "not a system";
  state.conversations[kConv].members = {"bot@home.test", "me@home.test"};
  // This also shows that the refused attempts left the stored stamp alone: had one of them
  // recorded it, this call would carry an equal ts and be ignored.
  EXPECT_EQ(publish(newer).size(), 1u) << "the same snapshot once every check passes";
}

TEST(TreeBuild, TasksAreCleanedOneByOne) {
  // build is not given the clock, which works by being in scope; the expected created value of
  // kNow depends on it.
  zolt_proto::FixedClock clock(static_cast<std::int64_t>(kNow));
  auto upper = task("u");
  upper.status = "Done";
  upper.kind = "Build";
  auto future = task("f");
  future.created = kNow + 5;
  future.updated = kNow - 5;
  future.slug = "Bad Slug";
  future.thread = "th_1";
  const auto out =
      team::tree::build({task("a"), task("a", std::nullopt, "second"), task(std::string(65, 'x')),
                         task("has space"), task("blank", std::nullopt, " \x01\t "),
                         task("long", std::nullopt, std::string(130, 'l')), upper, future});
  // Eight tasks go in and four come out in input order. The repeated id, the 65-character id, the
  // id with a space and the title that is blank once cleaned each cost the whole task.
  EXPECT_EQ(ids(out), (std::vector<std::string>{"a", "long", "u", "f"}));
  EXPECT_EQ(out[0].title, "t") << "the first of a repeated id wins";
  // A long title is cut from 130 to 120 characters; the task stays.
  EXPECT_EQ(out[1].title.size(), 120u);
  // A bad field costs only that field: the capitals in "Done" and "Build" lead to a fallback
  // status and an empty kind, and the task is kept.
  EXPECT_EQ(out[2].status, "unknown");
  EXPECT_EQ(out[2].kind, "");
  // A created time 5 ms ahead is pulled back to the clock, while the past updated time is left as
  // it is.
  EXPECT_EQ(out[3].created, kNow);
  EXPECT_EQ(out[3].updated, kNow - 5);
  EXPECT_FALSE(out[3].slug);
  EXPECT_EQ(out[3].thread, "th_1");

  std::vector<TreeTask> many;
  // The ids are all distinct, so the drop from 600 to 500 comes from the cap and not from repeats.
  for (int i = 0; i < 600; ++i) many.push_back(task("t" + std::to_string(i)));
  EXPECT_EQ(team::tree::build(many).size(), 500u);
}

TEST(TreeBuild, ParentLinksEndAsAForestAtMostEightDeep) {
  zolt_proto::FixedClock clock(static_cast<std::int64_t>(kNow));
  // Its own parent, a missing parent, and a two-task cycle walked from its first task.
  auto out =
      team::tree::build({task("self", "self"), task("orphan", "gone"), task("a", "b"), task("b", "a")});
  EXPECT_FALSE(by_id(out, "self").parent);
  EXPECT_FALSE(by_id(out, "orphan").parent);
  EXPECT_FALSE(by_id(out, "b").parent) << "b closes the cycle and becomes the root";
  // Only one link of the cycle is cut, so a keeps its place under b.
  EXPECT_EQ(by_id(out, "a").parent, "b");

  // A chain of ten, listed either way: the ninth becomes a root, the tenth its child.
  for (const bool reversed : {false, true}) {
    std::vector<TreeTask> chain;
    for (int i = 1; i <= 10; ++i)
      chain.push_back(
          task("c" + std::to_string(i), i == 1 ? std::nullopt : std::optional("c" + std::to_string(i - 1))));
    // Reversed, each child comes before its parent, so the depth cannot be counted by relying on
    // parents having been seen already.
    if (reversed) std::reverse(chain.begin(), chain.end());
    out = team::tree::build(chain);
    EXPECT_FALSE(by_id(out, "c9").parent) << reversed;
    EXPECT_EQ(by_id(out, "c10").parent, "c9") << reversed;
    // c8 sits on the eighth level and keeps its link, so the cut falls exactly between eight and
    // nine.
    EXPECT_EQ(by_id(out, "c8").parent, "c7") << reversed;
  }
}

TEST(TreeText, CleanersAndMentionTargets) {
  // The literal is split because \x01d would be read as a single escape. The tab, the newline and
  // the \r\x01 pair each end as one space, and the trailing U+0085 leaves nothing.
  EXPECT_EQ(team::tree::sanitize_line("a\tb\nc\r\x01"
                                      "d\xc2\x85"),
            "a b c d");
  // Cleaning comes before cutting: the text becomes "a b", and its first two characters include
  // the space, which is not trimmed again.
  EXPECT_EQ(team::tree::clip("  a\tb  ", 2), "a ");
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Addresses are trimmed and lower-cased. A name after @ may hold digits, dots, dashes and
  // underscores, but an empty one, one with "!" or one of 33 characters gives no target, nor does
  // a plain word.
  const std::vector<Case> cases = {
      {"  Bob@Home.Test ", "bob@home.test"},
      {"*", "*"},
      {"@dev-ops", "@dev-ops"},
      {"@team.1_x", "@team.1_x"},
      {"@", std::nullopt},
      {"@a!b", std::nullopt},
      {"hello", std::nullopt},
      {"", std::nullopt},
      {"@" + std::string(33, 'a'), std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(team::tree::mention_target(k.in), k.out) << k.in;
}

}  // namespace
}  // namespace team_test
