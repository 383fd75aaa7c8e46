// The workspaces of this account: listing them, creating one, who is in it, its name, leaving it.
#include "zolt_client/messaging/workspaces.hpp"

#include <algorithm>
#include <mutex>

#include "app/lib/views.hpp"
#include "app/workspaces/accounts.hpp"
#include "app/workspaces/commands.hpp"
#include "app/workspaces/undo.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/base/unicode.hpp"
#include "zolt_client/messaging/forget.hpp"
#include "zolt_client/rich_send/text.hpp"
#include "zolt_client/send/kept_ops.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/send/start.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/governance.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/team/access.hpp"
#include "zolt_client/team/channel_jobs.hpp"
#include "zolt_client/team/departed.hpp"
#include "zolt_client/team/log_exchange.hpp"
#include "zolt_client/team/lookups.hpp"
#include "zolt_client/team/making.hpp"
#include "zolt_client/team/meta.hpp"
#include "zolt_client/team/operations.hpp"
#include "zolt_client/team/view.hpp"
#include "zolt_client/team_log/record.hpp"
#include "zolt_client/team_log/rules.hpp"
#include "zolt_client/team_log/workspace.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/signing.hpp"

namespace app {

namespace {

namespace zc = zolt_client;
using zc::team::TeamInfo;

// Replaces the list in place with its collected form, so the command that follows works on the
// same list that was tested here. An empty result is refused with the caller's own wording.
std::optional<std::string> accounts_check(std::vector<std::string>& accounts, std::string_view empty) {
  accounts = workspaces::collect_accounts(accounts);
  if (accounts.empty()) return std::string(empty);
  return std::nullopt;
}

}  // namespace

// Declared ahead because `teams` uses it before its definition.
static std::vector<TeamInfo> teams_of(const zc::State& state);

Result<std::vector<TeamInfo>> commands::teams(const Call&, Session& session, NoArgs&) {
  // A read: from the state as last committed, never behind the lock.
  return read_state(*session.state, [](const zc::State& state, zc::State*) { return teams_of(state); });
}

// An id for which `team_info` has no view answers with an empty optional and not with an error.
Result<std::optional<TeamInfo>> commands::team(const Call&, Session& session, TeamArgs& args) {
  return read_state(*session.state, [&](const zc::State& state, zc::State*) {
    return zc::team::team_info(state, args.team);
  });
}

// Goes through the conversations and keeps those for which `team_info` gives a view, then sorts
// them by name without regard to case.
static std::vector<TeamInfo> teams_of(const zc::State& state) {
  std::vector<TeamInfo> out;
  for (const auto& [id, c] : state.conversations)
    if (auto view = zc::team::team_info(state, id)) out.push_back(std::move(*view));
  // Pairs of folded name and index are sorted in place of the views, so each name is folded once
  // and the larger records are not moved about. "beta" and "Alpha" give (beta, 0) and (alpha, 1),
  // which sort to the indexes 1, 0.
  std::vector<std::pair<std::string, std::size_t>> order;
  order.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) order.emplace_back(zc::text::to_lower_full(out[i].name), i);
  // The comparison reads ids out of `out`, so nothing may be moved from it until the sort is done.
  // Workspaces of the same name are ordered by id, which keeps the list steady from call to call.
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return out[a.second].id < out[b.second].id;
  });
  std::vector<TeamInfo> sorted;
  sorted.reserve(out.size());
  // Each index occurs once in `order`, so no view is moved from twice.
  for (const auto& o : order) sorted.push_back(std::move(out[o.second]));
  return sorted;
}

std::optional<std::string> commands::TeamCreateArgs::check() {
  if (workspaces::strip_channel_hash(name).empty()) return workspaces::name_missing("workspace");
  return std::nullopt;
}

// Name, topic and people are all checked before anything is created, so a mistake in one of them
// leaves no workspace behind.
Result<TeamInfo> commands::team_create(const Call& call, Session& session, TeamCreateArgs& args) {
  const std::string topic(zc::text::trim(args.topic));
  const std::vector<std::string> collected = workspaces::collect_accounts(args.accounts);
  auto name = zc::team_log::normalize_name(args.name);
  if (!name) return fail(std::move(name.error()));
  auto about = zc::team_log::check_topic(topic);
  if (!about) return fail(std::move(about.error()));
  auto people = zc::team_log::normalize_accounts(collected);
  if (!people) return fail(std::move(people.error()));
  // This account is taken out of the list of people to add. With ann@home creating and the list
  // ann@home, bob@home, `others` holds just bob@home. The comparison needs the normalized
  // accounts, not the text as typed.
  const std::string own = zc::user_id_or_empty(session.device_id);
  std::vector<std::string> others;
  for (const auto& a : *people)
    if (a != own) others.push_back(a);

  // Called before this function takes the state lock; the lock below is for reading back the
  // result.
  auto id = zc::create_workspace(session, *name, *about, others);
  if (!id) return fail(std::move(id.error()));
  std::lock_guard lock(session.state->lock);
  auto view = zc::team::team_info(session.state->state, *id);
  // The workspace has been created by now; this answer says that no view of it could be built.
  if (!view) return fail(zc::Error::not_found());
  // The welcome of its people is under way: the view says so (`waiting`) while a commit of it
  // waits for the server's answer, and the next round, woken now, carries it on.
  if (view->waiting || zc::any_op_under_way(session.state->state)) call.app.state().poll_wake.raise();
  return std::move(*view);
}

std::optional<std::string> commands::TeamAccountsArgs::check() {
  return accounts_check(accounts, "add at least one person");
}
std::optional<std::string> commands::TeamInviteAsArgs::check() {
  return accounts_check(accounts, "add at least one person");
}
std::optional<std::string> commands::TeamRemoveArgs::check() {
  return accounts_check(accounts, "choose someone to remove");
}

// Turns a result into one of three answers: an error is passed on, an empty optional means that
// nothing is waiting, and a string is wrapped in `Waiting`. The wake is raised just for the last,
// so that the next round goes on with the work at once.
Result<std::optional<Waiting>> workspaces::waiting_answer(
    const Call& call, std::expected<std::optional<std::string>, zc::Error> done) {
  if (!done) return fail(std::move(done.error()));
  if (!*done) return std::optional<Waiting>{};
  call.app.state().poll_wake.raise();
  // The first star opens the expected value and the second the optional inside it; both were
  // tested above.
  return std::optional<Waiting>(Waiting{std::move(**done)});
}

// For commands that take people out. Even when no answer is waiting, removals may still be kept or
// due, and the next round is woken for those as well. The result itself is then translated by
// `waiting_answer`.
Result<std::optional<Waiting>> workspaces::removal_answer(
    const Call& call, Session& session, std::expected<std::optional<std::string>, zc::Error> done) {
  // After a failure the state is not looked at. The pointer is tested before its lock is used, and
  // the lock ends with this block, before `waiting_answer` runs.
  if (done && session.state) {
    std::lock_guard lock(session.state->lock);
    const auto& state = session.state->state;
    if (zc::team::removals_kept(state) || zc::team::next_removal_due(state))
      call.app.state().poll_wake.raise();
  }
  return waiting_answer(call, std::move(done));
}

// Invites with the plain member role; `team_invite_as` is the same path with the role taken from
// the arguments.
Result<std::optional<Waiting>> commands::team_invite(const Call& call, Session& session,
                                                     TeamAccountsArgs& args) {
  return workspaces::waiting_answer(
      call, zc::team::invite(session, args.team, args.accounts, zc::TeamRole::member));
}

Result<std::optional<Waiting>> commands::team_invite_as(const Call& call, Session& session,
                                                        TeamInviteAsArgs& args) {
  return workspaces::waiting_answer(call, zc::team::invite(session, args.team, args.accounts, args.role));
}

// `args.accounts` is the list already collected by the check, which also made sure that it is not
// empty.
Result<std::optional<Waiting>> commands::team_remove(const Call& call, Session& session,
                                                     TeamRemoveArgs& args) {
  return workspaces::removal_answer(call, session,
                                    zc::team::remove_people(session, args.team, args.accounts));
}

// The topic is trimmed in place when there is one. A missing topic stays missing and does not
// become an empty string, a difference that `team_rename` keeps.
std::optional<std::string> commands::TeamRenameArgs::check() {
  if (workspaces::strip_channel_hash(name).empty()) return workspaces::name_missing("workspace");
  if (topic) *topic = std::string(zc::text::trim(*topic));
  return std::nullopt;
}

// Both name and topic are checked before the rename, so a topic that is refused does not leave the
// workspace with just its name changed.
Result<Null> commands::team_rename(const Call&, Session& session, TeamRenameArgs& args) {
  auto name = zc::team_log::normalize_name(args.name);
  if (!name) return fail(std::move(name.error()));
  // Stays empty when the page sent no topic, so `rename_workspace` can tell "none given" from a
  // topic that is an empty string.
  std::optional<std::string> topic;
  if (args.topic) {
    auto checked = zc::team_log::check_topic(*args.topic);
    if (!checked) return fail(std::move(checked.error()));
    topic = std::move(*checked);
  }
  if (auto renamed = zc::rename_workspace(session, args.team, *name, std::move(topic)); !renamed)
    return fail(std::move(renamed.error()));
  return Null{};
}

// Whether the channels are left along with the workspace is the caller's choice, passed on in
// `leave_channels`.
Result<Null> commands::team_leave(const Call&, Session& session, TeamLeaveArgs& args) {
  if (auto left = zc::leave_workspace(session, args.team, args.leave_channels); !left)
    return fail(std::move(left.error()));
  return Null{};
}

}  // namespace app
