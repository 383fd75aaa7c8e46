/*
 * Judges one membership change in a group under a workspace's rules and returns a verdict without
 * altering any state itself. The old and new device lists are compared, the differences are
 * grouped by account, and each added or removed account is tested against bans, roles and
 * workspace membership. Refusals become reasons plus the devices to drop and accounts to re-add,
 * which govern in findings.cpp stores as a recovery job. Strikes come in with the change and go
 * back out in the verdict, so the caller has to keep them between calls.
 */
#include "governance.hpp"

#include <algorithm>

#include "zolt_client/state/governance.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/team_log/rules.hpp"

namespace zolt_client::inline messaging::governance {
namespace {

// An identity that yields no account id stays in the set as an empty string.
std::set<std::string> accounts_of(const std::vector<std::string>& identities) {
  std::set<std::string> out;
  for (const auto& m : identities) out.insert(user_id_or_empty(m));
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

using team_log::is_admin;
using team_log::may_invite;

TeamRole role(const LogState& rules, const std::string& account) {
  return team_log::role_of(rules, account);
}

}  // namespace

// Two reasons "a" and "b" give "a; b"; no reasons give an empty string.
std::string Verdict::detail() const {
  std::string out;
  for (const auto& r : reasons) {
    if (!out.empty()) out += "; ";
    out += r;
  }
  return out;
}

Verdict judge(const Change& c) {
  // Static because the reference below may bind to it when the change carries no rules.
  static const LogState no_rules;
  const LogState& rules = c.rules ? *c.rules : no_rules;
  Verdict v;
  v.strikes = c.strikes;
  std::vector<std::string> added_devices, removed_devices;
  for (const auto& m : c.new_members)
    if (!contains(c.old_members, m)) added_devices.push_back(m);
  for (const auto& m : c.old_members)
    if (!contains(c.new_members, m)) removed_devices.push_back(m);
  // With identical device lists the verdict returns early, carrying only the strikes it was given.
  v.devices_changed = !added_devices.empty() || !removed_devices.empty();
  if (!v.devices_changed) return v;

  const std::set<std::string> old_accounts = accounts_of(c.old_members);
  const std::set<std::string> new_accounts = accounts_of(c.new_members);
  // An added account had no device here before, so a member's second device is not an addition. A
  // removed account lost at least one device and may still have others here.
  std::set<std::string> added, removed;
  for (const auto& d : added_devices)
    if (auto a = user_id_or_empty(d); !old_accounts.contains(a)) added.insert(a);
  for (const auto& d : removed_devices) removed.insert(user_id_or_empty(d));

  // A commit that only carries out the pending job skips the checks, so it earns no reasons or
  // strikes, but it is still audited. Additions are matched by account, removals by device.
  v.repair =
      c.job &&
      std::all_of(added.begin(), added.end(), [&](const auto& a) { return c.job->re_add.contains(a); }) &&
      std::all_of(removed_devices.begin(), removed_devices.end(),
                  [&](const auto& d) { return c.job->drop.contains(d); });

  // Someone the workspace bans, or a channel's member it no longer holds, changes nothing: what
  // they add goes, who they take out comes back, and their own devices go.
  const bool banned_author = rules.bans.contains(c.author);
  // The workspace set is tested for channels alone, and an empty author is not counted as outside
  // it.
  const bool outsider =
      banned_author || (c.where == Where::channel && !c.author.empty() && !c.workspace.contains(c.author));
  const std::string as_outsider = banned_author ? " while banned" : " while no longer in the workspace";
  if (!v.repair) {
    const TeamRole author_role = role(rules, c.author);
    // The first test that matches supplies the reason, so an account gets at most one.
    for (const auto& x : added) {
      std::optional<std::string> reason;
      if (outsider) {
        reason = "adding " + x + as_outsider;
      } else if (c.where == Where::channel) {
        if (!c.workspace.contains(x))
          reason = "adding " + x + ", who is not in the workspace";
        else if (rules.bans.contains(x))
          reason = "adding " + x + ", who is banned";
        else if (author_role == TeamRole::guest)
          reason = "a guest adding " + x;
        else if (role(rules, x) == TeamRole::guest && !is_channel_admin(rules, c.conversation, c.author))
          reason = "adding the guest " + x + " (admins only)";
      } else {
        if (author_role == TeamRole::guest)
          reason = "a guest adding " + x;
        else if (rules.bans.contains(x) && !is_admin(rules, c.author))
          reason = "adding " + x + ", who is banned";
        else if (!may_invite(rules, c.author))
          reason = "adding " + x + " (only admins may invite)";
      }
      if (!reason) continue;
      v.reasons.push_back(std::move(*reason));
      for (const auto& d : added_devices)
        if (user_id_or_empty(d) == x) v.drop.insert(d);
    }
    for (const auto& y : removed) {
      // Leaving needs no right, whether the author takes out their own devices or the account is a
      // known leaver.
      if (y == c.author || c.leavers.contains(y)) continue;
      bool allowed;
      if (outsider)
        allowed = false;
      else if (c.where == Where::channel)
        // Anyone in a channel takes out someone the workspace bans or no longer holds.
        allowed = !c.workspace.contains(y) || rules.bans.contains(y) ||
                  (is_channel_admin(rules, c.conversation, c.author) &&
                   (role(rules, y) != TeamRole::owner || author_role == TeamRole::owner));
      else
        // A ban the log holds is carried out by anyone in the workspace: the log is the authority.
        allowed =
            rules.bans.contains(y) || (is_admin_role(author_role) && may_act_on(author_role, role(rules, y)));
      if (allowed) continue;
      v.reasons.push_back("removing " + y + (outsider ? as_outsider : ""));
      // Recorded by account; govern adds the lost devices themselves when the account kept another
      // one.
      v.re_add.insert(y);
    }
  }

  for (const auto& x : added) v.audit.push_back({"member_added", "added " + x});
  for (const auto& y : removed) {
    // An account that lost one of two devices is still a member, so no removal is logged.
    if (new_accounts.contains(y)) continue;
    const bool left = c.leavers.contains(y) || y == c.author;
    v.audit.push_back({"member_removed", left ? y + " left" : "removed " + y});
  }

  if (!v.reasons.empty()) {
    // One strike per refused change, however many reasons it has, and the count stops at its
    // maximum instead of wrapping to zero. With 2 strikes stored, this refusal makes 3, and an
    // author who is not an admin has their remaining devices dropped too; an outsider's go at the
    // first refusal.
    v.strikes = c.strikes == UINT32_MAX ? c.strikes : c.strikes + 1;
    if (outsider || (v.strikes > 2 && !is_admin(rules, c.author)))
      for (const auto& m : c.new_members)
        if (user_id_or_empty(m) == c.author) v.drop.insert(m);
  }
  return v;
}

}  // namespace zolt_client::inline messaging::governance
