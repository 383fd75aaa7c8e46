// The workspace rules over membership changes of governed conversations, as tables of changes.

#include "../src/governance.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zolt_client;
using governance::AuditLine;
using governance::Where;

// The accounts differ in how rules() and the workspace list of the tests treat them: O, A and G
// have a role, M has none, N is an admin of the channel "chan" alone, B is banned and X is not in
// the workspace.
const std::string O = "owner@h.test", A = "admin@h.test", M = "mem@h.test", N = "other@h.test",
                  G = "guest@h.test", B = "banned@h.test", X = "outsider@h.test";
// Member lists hold devices, written as account/device, while roles, bans and authors are
// accounts. The second argument gives an account another device, as in dev(M, "phone").
std::string dev(const std::string& account, const char* d = "pc") {
  return account + "/" + d;
}

// N gets its rights from the channel entry and has no workspace role, so a row with N as author
// tests the channel's admin list and nothing else.
LogState rules() {
  LogState r;
  r.roles = {{O, TeamRole::owner}, {A, TeamRole::admin}, {G, TeamRole::guest}};
  r.bans = {B};
  r.channels["chan"].admins = {N};
  return r;
}

// One row of the table: a membership change and the verdict expected of it. drop names devices but
// re_add and leavers name accounts, and strikes is the author's count before the change. Fields
// from drop on have defaults, so a row can stop at the last value it needs; the values are
// positional, which is why some rows fill the gap with empty braces.
struct Case {
  const char* name;
  Where where;
  std::vector<std::string> old_members, new_members;
  std::string author;
  std::vector<std::string> reasons;
  std::set<std::string> drop = {}, re_add = {};
  std::vector<AuditLine> audit = {};
  std::set<std::string> leavers = {};
  std::uint32_t strikes = 0;
  bool admins_invite = false;
};

TEST(Governance, ChangesAreJudgedByTheRulesOfWhereTheyHappen) {
  // One device for each of five accounts. Taking a device out of this list therefore takes out the
  // whole account, and adding one for B or X brings in a new account.
  const std::vector<std::string> base = {dev(O), dev(A), dev(M), dev(N), dev(G)};
  // Sorts the result, so an added device stands at its place by name and not at the end.
  auto with = [&](std::vector<std::string> extra) {
    auto all = base;
    all.insert(all.end(), extra.begin(), extra.end());
    std::sort(all.begin(), all.end());
    return all;
  };
  auto without = [&](const std::string& d) {
    auto all = base;
    std::erase(all, d);
    return all;
  };
  // Two patterns run through the rows. A refused addition puts the added devices in drop, and a
  // refused removal puts the removed account in re_add. In "two reasons in one commit" G and X are
  // both added by M, which gives two reasons and two devices to drop. In the third strike row M
  // starts with 2 strikes, the refusal makes 3, and M's own device joins drop beside X's; an admin
  // who starts with 5 keeps theirs.
  const std::vector<Case> cases = {
      {"channel: outsider, even by an admin",
       Where::channel,
       base,
       with({dev(X)}),
       A,
       {"adding " + X + ", who is not in the workspace"},
       {dev(X)},
       {},
       {{"member_added", "added " + X}}},
      {"channel: banned",
       Where::channel,
       base,
       with({dev(B)}),
       M,
       {"adding " + B + ", who is banned"},
       {dev(B)}},
      {"channel: guest author", Where::channel, without(dev(M)), base, G, {"a guest adding " + M}, {dev(M)}},
      {"channel: guest by a member",
       Where::channel,
       without(dev(G)),
       base,
       M,
       {"adding the guest " + G + " (admins only)"},
       {dev(G)}},
      {"channel: guest by the channel's admin",
       Where::channel,
       without(dev(G)),
       base,
       N,
       {},
       {},
       {},
       {{"member_added", "added " + G}}},
      {"group: guest author", Where::team_group, without(dev(M)), base, G, {"a guest adding " + M}, {dev(M)}},
      {"group: banned by a member",
       Where::team_group,
       base,
       with({dev(B)}),
       M,
       {"adding " + B + ", who is banned"},
       {dev(B)}},
      {"group: banned by an admin",
       Where::team_group,
       base,
       with({dev(B)}),
       A,
       {},
       {},
       {},
       {{"member_added", "added " + B}}},
      {"group: invites for admins only",
       Where::team_group,
       without(dev(N)),
       base,
       M,
       {"adding " + N + " (only admins may invite)"},
       {dev(N)},
       {},
       {},
       {},
       0,
       true},
      {"a second device adds no account", Where::channel, base, with({dev(M, "phone")}), M, {}, {}, {}, {}},
      {"own last device",
       Where::team_group,
       base,
       without(dev(M)),
       M,
       {},
       {},
       {},
       {{"member_removed", M + " left"}}},
      {"a leaver removed by another",
       Where::channel,
       base,
       without(dev(G)),
       M,
       {},
       {},
       {},
       {{"member_removed", G + " left"}},
       {G}},
      {"one device of a member who keeps another",
       Where::channel,
       with({dev(M, "phone")}),
       base,
       G,
       {"removing " + M},
       {},
       {M},
       {}},
      {"group: an admin removes a member",
       Where::team_group,
       base,
       without(dev(M)),
       A,
       {},
       {},
       {},
       {{"member_removed", "removed " + M}}},
      {"group: an admin removes the owner",
       Where::team_group,
       base,
       without(dev(O)),
       A,
       {"removing " + O},
       {},
       {O},
       {{"member_removed", "removed " + O}}},
      {"channel: the channel admin removes the owner",
       Where::channel,
       base,
       without(dev(O)),
       N,
       {"removing " + O},
       {},
       {O},
       {{"member_removed", "removed " + O}}},
      {"two reasons in one commit",
       Where::channel,
       without(dev(G)),
       with({dev(X)}),
       M,
       {"adding the guest " + G + " (admins only)", "adding " + X + ", who is not in the workspace"},
       {dev(G), dev(X)}},
      {"third strike drops the author's devices",
       Where::channel,
       base,
       with({dev(X)}),
       M,
       {"adding " + X + ", who is not in the workspace"},
       {dev(X), dev(M)},
       {},
       {},
       {},
       2},
      // Removal ends access: anyone in a channel takes out someone the workspace bans or no longer
      // holds, and such a person changes nothing, their own devices going at once.
      {"channel: a member takes out someone no longer in the workspace",
       Where::channel,
       with({dev(X)}),
       base,
       M,
       {},
       {},
       {},
       {{"member_removed", "removed " + X}}},
      {"channel: a guest takes out someone banned",
       Where::channel,
       with({dev(B)}),
       base,
       G,
       {},
       {},
       {},
       {{"member_removed", "removed " + B}}},
      {"channel: someone no longer in the workspace takes a member out",
       Where::channel,
       with({dev(X)}),
       [&] {
         // Built in place because the list needs both an addition and a removal: base plus X's
         // device, less M's. X is thus still a member when judged as the author.
         auto all = with({dev(X)});
         std::erase(all, dev(M));
         return all;
       }(),
       X,
       {"removing " + M + " while no longer in the workspace"},
       {dev(X)},
       {M}},
      {"group: a guest takes out someone banned",
       Where::team_group,
       with({dev(B)}),
       base,
       G,
       {},
       {},
       {},
       {{"member_removed", "removed " + B}}},
      {"group: a member takes out someone not banned",
       Where::team_group,
       base,
       without(dev(N)),
       M,
       {"removing " + N},
       {},
       {N},
       {{"member_removed", "removed " + N}}},
      {"group: someone banned adds a member",
       Where::team_group,
       with({dev(B)}),
       with({dev(B), dev(X)}),
       B,
       {"adding " + X + " while banned"},
       {dev(B), dev(X)}},
      {"an admin's strikes drop nothing of theirs",
       Where::channel,
       base,
       with({dev(X)}),
       A,
       {"adding " + X + ", who is not in the workspace"},
       {dev(X)},
       {},
       {},
       {},
       5},
  };
  for (const auto& c : cases) {
    // Fresh rules for each row, so the invite setting of one row cannot leak into the next.
    LogState r = rules();
    if (c.admins_invite) r.settings.invite = Allowed::admins;
    governance::Change change;
    change.where = c.where;
    // The name under which rules() lists N as an admin; with another one the channel admin rows
    // would judge N as a plain member.
    change.conversation = "chan";
    change.rules = &r;
    change.old_members = c.old_members;
    change.new_members = c.new_members;
    change.author = c.author;
    change.leavers = c.leavers;
    // B is listed although banned and X is left out, which keeps the two refusals apart: "who is
    // banned" for B, "who is not in the workspace" for X.
    change.workspace = {O, A, M, N, G, B};
    change.strikes = c.strikes;
    auto v = governance::judge(change);
    EXPECT_TRUE(v.devices_changed) << c.name;
    EXPECT_FALSE(v.repair) << c.name;
    EXPECT_EQ(v.reasons, c.reasons) << c.name;
    EXPECT_EQ(v.drop, c.drop) << c.name;
    EXPECT_EQ(v.re_add, c.re_add) << c.name;
    // The audit lines are compared when the row gives some or when the change is allowed. A
    // refused change without expected lines is left open, so such a row does not pin them down.
    if (!c.audit.empty() || c.reasons.empty()) {
      EXPECT_EQ(v.audit, c.audit) << c.name;
    }
    // A refused change adds one strike however many reasons it has: the row with two reasons goes
    // from 0 to 1. An allowed change leaves the count as it was.
    EXPECT_EQ(v.strikes, c.strikes + (c.reasons.empty() ? 0 : 1)) << c.name;
  }
}

TEST(Governance, TheRecoveryJobsOwnCommitPassesUncheckedWithItsAuditLines) {
  LogState r = rules();
  Recover job;
  // The job speaks the same language as a verdict: accounts to add again, devices to drop.
  job.re_add = {M};
  job.drop = {dev(X)};
  governance::Change change;
  change.where = Where::channel;
  change.conversation = "chan";
  change.rules = &r;
  // From old to new X's device goes and M's comes, which is just what the job asks for, so the
  // commit is recognised as the repair.
  change.old_members = {dev(G), dev(X)};
  change.new_members = {dev(G), dev(M)};
  change.author = G;  // a guest could not do this, but the repair is not checked
  change.job = &job;
  auto v = governance::judge(change);
  EXPECT_TRUE(v.repair);
  EXPECT_TRUE(v.reasons.empty());
  EXPECT_EQ(v.audit,
            (std::vector<AuditLine>{{"member_added", "added " + M}, {"member_removed", "removed " + X}}));

  // A commit that does more than the job asks is checked.
  change.new_members = {dev(G), dev(M), dev(N)};
  auto more = governance::judge(change);
  EXPECT_FALSE(more.repair);
  EXPECT_FALSE(more.reasons.empty());

  // No device changed: nothing to judge.
  change.new_members = change.old_members;
  // The job is still set here, but equal lists end the matter before it counts.
  EXPECT_FALSE(governance::judge(change).devices_changed);
}

TEST(Governance, RefusalReasonsJoinWithSemicolons) {
  governance::Verdict v;
  // The verdict is filled by hand, so this tests the joining apart from judge().
  v.reasons = {"adding a@h.test, who is banned", "removing b@h.test"};
  EXPECT_EQ(v.detail(), "adding a@h.test, who is banned; removing b@h.test");
}

}  // namespace
