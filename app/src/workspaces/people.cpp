// The people of a workspace: the roster searched and filtered, this account's profile and status,
// user groups, and this account's presence with whether it is shared.
#include <algorithm>
#include <mutex>

#include "app/workspaces/accounts.hpp"
#include "app/workspaces/commands.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/base/unicode.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/team/operations.hpp"
#include "zolt_client/team/team_people.hpp"
#include "zolt_client/team_log/rules.hpp"

namespace app {

namespace {

namespace zc = zolt_client;
using zc::team::TeamMember;

// The profile as the page sends it, read strictly; a missing field is empty.
struct PageProfile {
  std::string display_name, title, pronouns, time_zone, status_emoji, status_text;
  // Stays unset when the page sends none, which is distinct from a time of 0.
  std::optional<std::uint64_t> status_until;

  static constexpr auto json_table() {
    using jsonrec::field;
    using P = PageProfile;
    return jsonrec::record<P>(
        "MemberProfile", field("display_name", &P::display_name).or_default(),
        field("title", &P::title).or_default(), field("pronouns", &P::pronouns).or_default(),
        field("time_zone", &P::time_zone).or_default(), field("status_emoji", &P::status_emoji).or_default(),
        field("status_text", &P::status_text).or_default(), field("status_until", &P::status_until));
  }
  JSONREC_METHODS(PageProfile)
};

// The key rows are sorted by: the lower-cased display name, else the account.
std::string roster_key(const TeamMember& m) {
  // The account is used as it stands; lower-casing is applied to display names alone.
  return m.profile.display_name.empty() ? m.account : zc::text::to_lower_full(m.profile.display_name);
}

}  // namespace

// Takes a copy of the roster, then filters by role and text and sorts what is left.
Result<std::vector<TeamMember>> commands::team_members(const Call&, Session& session, TeamMembersArgs& args) {
  const std::string query = args.query ? std::string(zc::text::trim(*args.query)) : std::string();
  std::vector<TeamMember> roster;
  {
    // The lock covers just the copying. Filtering and sorting work on this function's own rows, so
    // they do not hold up others that need the state.
    std::lock_guard lock(session.state->lock);
    roster = zc::team::team_people::roster(session.state->state, args.team);
  }
  // Without a filter the roster keeps the order in which `roster` gave it; the sort below applies
  // to filtered lists alone. A query of spaces was trimmed to nothing and counts as no query.
  if (query.empty() && !args.role) return roster;
  const std::string q = zc::text::to_lower_full(query);
  std::vector<std::pair<std::string, TeamMember>> kept;
  for (auto& m : roster) {
    if (args.role && m.role != *args.role) continue;
    // The text may stand anywhere in the account, display name or title, and one hit is enough.
    // The query "Ann" becomes "ann" and finds the display name "Joanna". The account is compared
    // without folding, unlike the other two.
    if (!q.empty() && m.account.find(q) == std::string::npos &&
        zc::text::to_lower_full(m.profile.display_name).find(q) == std::string::npos &&
        zc::text::to_lower_full(m.profile.title).find(q) == std::string::npos)
      continue;
    // Computed once per row, not at each comparison, and before `m` is moved from, since the key
    // is read out of it.
    std::string key = roster_key(m);
    kept.emplace_back(std::move(key), std::move(m));
  }
  // Equal names are put in order by account, so two people both called "Sam" do not change places
  // between calls.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.account < b.second.account;
  });
  std::vector<TeamMember> out;
  out.reserve(kept.size());
  for (auto& k : kept) out.push_back(std::move(k.second));
  return out;
}

// Turns the raw `sent` value into `profile`, the field that `team_set_profile` reads. This has to
// run before the command, or the command would publish a profile that was never filled from the
// page's value.
std::optional<std::string> commands::TeamSetProfileArgs::check() {
  auto read = PageProfile::from_value(sent);
  if (!read) return "invalid args `profile` for command `team_set_profile`: " + read.error().text();
  // Filled by position: the order here must match the order of the fields in the target type. Most
  // are strings, so the compiler would not notice two that were swapped.
  profile = {std::move(read->display_name),
             std::move(read->title),
             std::move(read->pronouns),
             std::move(read->time_zone),
             std::move(read->status_emoji),
             std::move(read->status_text),
             read->status_until};
  return std::nullopt;
}

// Works from `args.profile`, the parsed form, and does not look at `args.sent` again.
Result<Null> commands::team_set_profile(const Call&, Locked& locked, TeamSetProfileArgs& args) {
  if (auto done = zc::team::team_people::publish_profile(locked.state, *locked.session.client, args.team,
                                                         args.profile);
      !done)
    return fail(std::move(done.error()));
  return Null{};
}

Result<Null> commands::team_set_status(const Call&, Locked& locked, TeamSetStatusArgs& args) {
  if (auto done = zc::team::team_people::set_status(locked.state, *locked.session.client, args.team,
                                                    args.emoji, args.text, args.until);
      !done)
    return fail(std::move(done.error()));
  return Null{};
}

// Defines a user group by its handle and member list. The whole list goes into one operation, so
// the caller sends the full membership and not a difference.
Result<Null> commands::team_set_group(const Call&, Session& session, TeamSetGroupArgs& args) {
  const std::vector<std::string> collected = workspaces::collect_accounts(args.members);
  // Leading @ signs are dropped, however many there are, and A to Z are lower-cased: "
  // @@Design-Team " becomes "design-team". Bytes outside A to Z stay as they are, so UTF-8 letters
  // are neither folded nor broken.
  std::string_view trimmed = zc::text::trim(args.handle);
  while (!trimmed.empty() && trimmed.front() == '@') trimmed.remove_prefix(1);
  std::string handle(trimmed);
  for (char& c : handle)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // An error from normalizing ends the command before the operation is built, so no group is
  // written with part of its members.
  auto members = zc::team_log::normalize_accounts(collected);
  if (!members) return fail(std::move(members.error()));
  zc::Op op;
  op.value = zc::Op::Group{std::move(handle), std::move(*members)};
  if (auto done = zc::team::authorize_and_append(session, args.team, op); !done)
    return fail(std::move(done.error()));
  return Null{};
}

// Takes no workspace: presence belongs to the account as a whole.
Result<Null> commands::presence_set(const Call&, Locked& locked, PresenceSetArgs& args) {
  if (auto set = zc::team::team_people::set_presence(locked.state, *locked.session.client, args.state); !set)
    return fail(std::move(set.error()));
  return Null{};
}

// Reads the stored flag directly; `presence_set_sharing` is the command for changing it.
Result<bool> commands::presence_sharing(const Call&, Locked& locked, NoArgs&) {
  return locked.state.teams.people.share_presence;
}

Result<Null> commands::presence_set_sharing(const Call&, Locked& locked, PresenceSetSharingArgs& args) {
  if (auto set = zc::team::team_people::set_presence_sharing(locked.state, *locked.session.client, args.on);
      !set)
    return fail(std::move(set.error()));
  return Null{};
}

}  // namespace app
