// The workspaces of this account: listing them, creating one, who is in it, its name, leaving it.
#include <algorithm>
#include <mutex>

#include "app/lib/commands.hpp"
#include "app/lib/views.hpp"
#include "app/teams/accounts.hpp"
#include "app/teams/undo.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/messaging/forget.hpp"
#include "zolt_client/rich_send/text.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/send/start.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/governance.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state_ops/unicode.hpp"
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

constexpr std::string_view kTeamsLog = "app::teams";

// Wraps one kind of log operation, here a Genesis or a Set, into the Op that the log functions
// take; the other fields of Op keep their defaults.
zc::Op op_of(auto value) {
  zc::Op op;
  op.value = std::move(value);
  return op;
}

// Forgets a workspace whose creation failed before anyone else was welcomed: its channels, its
// group, its conversation and its log. The creation's own error is the one reported.
void undo_workspace(zc::State& state, const zc::net::Client& api, const std::string& id) {
  // The ids are gathered first, because forgetting a conversation may take it out of the map being
  // walked. The callers here hold the session's lock throughout.
  std::vector<std::string> channels;
  for (const auto& [cid, c] : state.conversations)
    if (c.team == id) channels.push_back(cid);
  // A channel that cannot be forgotten is logged and passed over, so the rest of the undoing still
  // takes place.
  for (const auto& cid : channels)
    if (auto gone = zc::forget_conversation(state, api, cid); !gone)
      zc::log::warn(kTeamsLog, "team: undoing a creation: " + gone.error().to_string());
  if (auto gone = zc::forget_conversation(state, api, id); !gone)
    zc::log::warn(kTeamsLog, "team: undoing a creation: " + gone.error().to_string());
  // The log, the audit entries, the unsent records and the mark of a workspace being made are kept
  // apart from the conversation, so each is cleared by itself before the one save at the end.
  state.teams.log.logs.erase(id);
  state.teams.log.audit.erase(id);
  zc::team::log_flows::forget_unsent(state, id);
  zc::team::clear_making_workspace(state, id);
  if (auto saved = state.save(); !saved)
    zc::log::warn(kTeamsLog, "team: undoing a creation: " + saved.error().to_string());
}

// The group with only this account's devices, then its genesis record; marked as being made (with
// the people to welcome) before its group exists. The workspace id.
std::expected<std::string, zc::Error> start_workspace(const Session& session, const std::string& name,
                                                      const std::string& topic,
                                                      const std::vector<std::string>& others) {
  // Held until the function returns. team_create calls this without the lock and takes it again
  // for its own later steps.
  std::lock_guard lock(session.state->lock);
  zc::State& state = session.state->state;
  const zc::net::Client& api = *session.client;
  auto key = zolt_proto::signing_key_from_bytes(
      crypto::ByteView(state.auth_secret.data(), state.auth_secret.size()));
  if (!key) return std::unexpected(zc::Error::from_proto(key.error()));
  const std::string nonce = zc::random_hex(16);
  // The id is worked out from this device, its public key and the nonce. The same nonce goes into
  // the Genesis record below; with another one there, the record would no longer match the id. A
  // fresh nonce gives each attempt its own id.
  const std::string id =
      zc::team_log::team_id_hex(session.device_id, zolt_proto::public_key_b64(*key), nonce);
  // The bytes of the id become the group's id, which is why the workspace, its group and its
  // conversation are all found under one string.
  const auto gid = zolt_proto::hex_decode(id);
  if (!gid) return std::unexpected(zc::Error::not_found());

  zc::ConvDetails details;
  details.title = name;
  if (!topic.empty()) details.topic = topic;
  details.kind = zc::ConvKind::team;
  zc::team::mark_making_workspace(state, id, others);
  auto started =
      zc::start_conversation(state, api, zc::team::announcer(api), {}, name, details, crypto::ByteView(*gid));
  if (!started) {
    // Nothing was started, so there is no conversation to forget and only the marks are taken
    // back. The result of the save is dropped, since the error worth reporting is the one from the
    // start.
    zc::team::clear_making_workspace(state, id);
    zc::team::done_making_workspace(id);
    (void)state.save();
    return std::unexpected(std::move(started.error()));
  }
  if (auto c = state.conversations.find(id); c != state.conversations.end()) {
    c->second.kind = zc::ConvKind::team;
    c->second.topic = topic;
  }
  // The Genesis record is the first in the log. By now the group and the conversation exist, so a
  // failure here needs the full undo_workspace and not just the cleared mark.
  if (auto made = zc::team_log::append(state, api, id, op_of(zc::Op::Genesis{nonce, name, topic})); !made) {
    undo_workspace(state, api, id);
    zc::team::done_making_workspace(id);
    return std::unexpected(std::move(made.error()));
  }
  // On success done_making_workspace has not been called: the workspace still counts as being
  // made, and the caller has to end that.
  return id;
}

// Replaces the caller's list with the collected one and returns the given text if nothing is left
// in it. The commands then work on the list as changed here.
std::optional<std::string> accounts_check(std::vector<std::string>& accounts, std::string_view empty) {
  accounts = teams::collect_accounts(accounts);
  if (accounts.empty()) return std::string(empty);
  return std::nullopt;
}

}  // namespace

static std::vector<TeamInfo> teams_of(const zc::State& state);

Result<std::vector<TeamInfo>> commands::teams(const Call&, Session& session, NoArgs&) {
  // A read: from the state as last saved while another operation holds the lock.
  return read_state(*session.state, [](const zc::State& state, zc::State*) { return teams_of(state); });
}

// An id for which team_info has no view gives an empty value, not an error.
Result<std::optional<TeamInfo>> commands::team(const Call&, Session& session, TeamArgs& args) {
  return read_state(*session.state, [&](const zc::State& state, zc::State*) {
    return zc::team::team_info(state, args.team);
  });
}

static std::vector<TeamInfo> teams_of(const zc::State& state) {
  std::vector<TeamInfo> out;
  // Tries each conversation; those that are not workspaces give no view and drop out.
  for (const auto& [id, c] : state.conversations)
    if (auto view = zc::team::team_info(state, id)) out.push_back(std::move(*view));
  std::vector<std::pair<std::string, std::size_t>> order;
  order.reserve(out.size());
  // Each name is lowered once and sorted with its index, so the comparisons neither lower it again
  // nor move the views about. "beta" with id 3, "Alpha" with 7 and "alpha" with 5 come out as
  // alpha 5, Alpha 7, beta 3.
  for (std::size_t i = 0; i < out.size(); ++i) order.emplace_back(zc::text::to_lower_full(out[i].name), i);
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return out[a.second].id < out[b.second].id;
  });
  std::vector<TeamInfo> sorted;
  sorted.reserve(out.size());
  // The views may be moved out only now: the comparison above still reads their ids from out.
  for (const auto& o : order) sorted.push_back(std::move(out[o.second]));
  return sorted;
}

// A name with nothing left once the channel hash is stripped counts as missing.
std::optional<std::string> commands::TeamCreateArgs::check() {
  if (teams::strip_channel_hash(name).empty()) return teams::name_missing("workspace");
  return std::nullopt;
}

Result<TeamInfo> commands::team_create(const Call&, Session& session, TeamCreateArgs& args) {
  const std::string topic(zc::text::trim(args.topic));
  const std::vector<std::string> collected = teams::collect_accounts(args.accounts);
  // Name, topic and accounts are checked before start_workspace, so bad input fails with nothing
  // to undo.
  auto name = zc::team_log::normalize_name(args.name);
  if (!name) return fail(std::move(name.error()));
  auto about = zc::team_log::check_topic(topic);
  if (!about) return fail(std::move(about.error()));
  auto people = zc::team_log::normalize_accounts(collected);
  if (!people) return fail(std::move(people.error()));
  // This account is taken out of the list, because its own devices are in the group from the start
  // and need no welcome.
  const std::string own = zc::user_id_or_empty(session.device_id);
  std::vector<std::string> others;
  for (const auto& a : *people)
    if (a != own) others.push_back(a);

  // The workspace is whole (its log, "general", its settings) before anyone else is welcomed: a
  // creation cut short leaves either nothing anyone else holds, or all of it.
  auto id = start_workspace(session, *name, *about, others);
  if (!id) return fail(std::move(id.error()));
  // Ends the making on each way out from here, by error or success. It is declared before the
  // locks below, so it is destroyed after them and runs once they are released.
  struct Done {
    std::string id;
    ~Done() { zc::team::done_making_workspace(id); }
  } done{*id};
  // Takes the lock itself, so it is only for places that do not hold it. The block further down
  // already does and calls undo_workspace directly.
  const auto undone = [&](zc::Error error) {
    std::lock_guard lock(session.state->lock);
    undo_workspace(session.state->state, *session.client, *id);
    return fail(std::move(error));
  };
  auto channel = zc::team::create_channel(session, &zc::rich::set_disappearing, *id, "general", std::string(),
                                          true, {}, true, &teams::forget_made);
  if (!channel) return undone(std::move(channel.error()));
  zc::TeamSettings settings;
  settings.default_channels = {*channel};
  {
    std::lock_guard lock(session.state->lock);
    // The two empty values stand for the name and the topic, which this record leaves alone; it
    // only sets "general" as the default channel. The order matters, as the settings need the id
    // that create_channel returned.
    if (auto set = zc::team::authorize_and_append(
            session.state->state, *session.client, *id,
            op_of(zc::Op::Set{std::nullopt, std::nullopt, std::move(settings)}));
        !set) {
      undo_workspace(session.state->state, *session.client, *id);
      return fail(std::move(set.error()));
    }
    // Only now are the others brought in: the group, then the log and the details, then "general".
    zc::State& state = session.state->state;
    // A failure here has two outcomes. With handshakes still unsent, the creation counts as done
    // and goes on to return the workspace. With none, or if the group cannot be loaded to find
    // out, it is undone.
    if (auto welcomed = zc::team::welcome_to_workspace(state, *session.client, *id, others); !welcomed) {
      // A commit or Welcome still waiting to be sent again may have reached the server: the round
      // sends it and finishes the welcome. Refused, nobody else holds the workspace.
      auto group = zc::load_group(state, *id);
      if (!group || !zc::has_unsent_handshakes(state, **group)) {
        // Lets go of the loaded group before undo_workspace forgets it.
        group = {};
        undo_workspace(state, *session.client, *id);
        return fail(std::move(welcomed.error()));
      }
      zc::log::warn(kTeamsLog, "team: welcoming a new workspace's people: " + welcomed.error().to_string());
    }
  }

  std::lock_guard lock(session.state->lock);
  auto view = zc::team::team_info(session.state->state, *id);
  if (!view) return fail(zc::Error::not_found());
  return std::move(*view);
}

// This check and the two below also rewrite the list of accounts in place, so the commands can
// hand args.accounts on without collecting it again.
std::optional<std::string> commands::TeamAccountsArgs::check() {
  return accounts_check(accounts, "add at least one person");
}
std::optional<std::string> commands::TeamInviteAsArgs::check() {
  return accounts_check(accounts, "add at least one person");
}
std::optional<std::string> commands::TeamRemoveArgs::check() {
  return accounts_check(accounts, "choose someone to remove");
}

// The same as team_invite_as with the role fixed to member. Neither takes the lock before handing
// the session on.
Result<Null> commands::team_invite(const Call&, Session& session, TeamAccountsArgs& args) {
  if (auto done = zc::team::invite(session, args.team, args.accounts, zc::TeamRole::member); !done)
    return fail(std::move(done.error()));
  return Null{};
}

Result<Null> commands::team_invite_as(const Call&, Session& session, TeamInviteAsArgs& args) {
  if (auto done = zc::team::invite(session, args.team, args.accounts, args.role); !done)
    return fail(std::move(done.error()));
  return Null{};
}

Result<Null> commands::team_remove(const Call&, Session& session, TeamRemoveArgs& args) {
  if (auto done = zc::team::remove_people(session, args.team, args.accounts); !done)
    return fail(std::move(done.error()));
  return Null{};
}

// A topic that was not given stays absent, which is not the same as an empty one: a topic of only
// spaces is trimmed to an empty text and still passed on.
std::optional<std::string> commands::TeamRenameArgs::check() {
  if (teams::strip_channel_hash(name).empty()) return teams::name_missing("workspace");
  if (topic) *topic = std::string(zc::text::trim(*topic));
  return std::nullopt;
}

// Works in two steps: the new name is first kept as a record in the workspace's log, if there is
// one, and sent; then the conversation's details are changed to match.
Result<Null> commands::team_rename(const Call&, Session& session, TeamRenameArgs& args) {
  auto name = zc::team_log::normalize_name(args.name);
  if (!name) return fail(std::move(name.error()));
  std::optional<std::string> topic;
  if (args.topic) {
    auto checked = zc::team_log::check_topic(*args.topic);
    if (!checked) return fail(std::move(checked.error()));
    topic = std::move(*checked);
  }
  const zc::net::Client& api = *session.client;
  bool logged = false;
  {
    // The lock covers only the checks and the keeping of the record. It is released before
    // send_kept, which is given the whole session, and taken again for the details.
    std::lock_guard lock(session.state->lock);
    zc::State& state = session.state->state;
    if (auto w = zc::team::require_member(state, args.team); !w) return fail(std::move(w.error()));
    // Without a log, logged stays false and the details below are the only place the name goes, so
    // their failure is then the failure of the call.
    if (const zc::LogState* st = zc::team_log::state_of(state, args.team)) {
      if (auto ok = zc::team::ensure_allowed(zc::team_log::is_admin(*st, state.my_user_id()),
                                             "only admins may rename the workspace");
          !ok)
        return fail(std::move(ok.error()));
      // Kept in the state first and sent afterwards by send_kept, whose outcome does not stop the
      // change of the details.
      if (auto kept = zc::team_log::keep(state, args.team, op_of(zc::Op::Set{*name, topic, std::nullopt}));
          !kept)
        return fail(std::move(kept.error()));
      logged = true;
    }
  }
  if (logged) zc::team::send_kept(session, args.team);
  std::lock_guard lock(session.state->lock);
  zc::State& state = session.state->state;
  zc::ConvDetails change;
  change.title = *name;
  change.topic = topic;
  if (auto set = zc::workspace::set_meta_field(state, api, args.team, change); !set) {
    // With a log, its record takes the new name to every member's device, which puts the log's
    // name over the details anyway: details that could not go now fail nothing.
    if (!logged || !zc::team::worth_retrying(set.error())) return fail(std::move(set.error()));
    zc::log::warn(kTeamsLog, "team: a workspace's details: " + set.error().to_string());
  }
  return Null{};
}

// Checks that leaving is allowed, ends this account's roles, forgets the channels if asked, then
// the workspace itself, and last clears what the state holds about it. The lock is released
// between these steps, and the channel ids are carried over as copies.
Result<Null> commands::team_leave(const Call&, Session& session, TeamLeaveArgs& args) {
  std::vector<std::string> channels;
  {
    std::lock_guard lock(session.state->lock);
    const zc::State& state = session.state->state;
    auto w = state.conversations.find(args.team);
    if (w == state.conversations.end()) return fail(zc::Error::not_found());
    if (w->second.kind != zc::ConvKind::team)
      return fail(zc::Error::invalid("that conversation is not a workspace"));
    const zc::ConversationInfo& group = w->second;
    if (const zc::LogState* st = zc::team_log::state_of(state, args.team); st && group.active) {
      // Roles can outlast membership, so an owner counts only if still among the members. With two
      // owners in the log and one of them gone from the group, the count is 1.
      std::size_t owners = 0;
      for (const auto& [account, role] : st->roles)
        if (role == zc::TeamRole::owner &&
            std::find(group.members.begin(), group.members.end(), account) != group.members.end())
          ++owners;
      // Refuses only the sole owner who would leave others behind. One owner among five members is
      // held back; with a second owner, or as the last person in the group, the same account may
      // leave.
      if (owners < 2 && zc::team_log::role_of(*st, state.my_user_id()) == zc::TeamRole::owner &&
          group.members.size() >= 2)
        return fail(zc::Error::invalid("you are the only owner: transfer ownership before leaving"));
    }
    // Gathered before anything is forgotten, for the same reason as in undo_workspace. Without
    // leave_channels the list stays empty and the channels are kept.
    if (args.leave_channels)
      for (const auto& [id, c] : state.conversations)
        if (c.kind == zc::ConvKind::channel && c.team == args.team) channels.push_back(id);
    // Leaving ends the person's roles, told before they are gone; what does not get through is
    // ended by the workspace's first remaining owner once they are gone.
    if (group.active)
      for (const auto& op : zc::team::own_role_endings(state, args.team))
        if (auto kept = zc::team::authorize_and_keep(session.state->state, args.team, op); !kept)
          zc::log::warn(kTeamsLog, "team: ending a role before leaving: " + kept.error().to_string());
  }
  // Has to come before the workspace is forgotten, while this account is still in the group. A
  // failure is logged and the leaving goes on.
  if (auto posted = zc::team_log::post_unsent(session, args.team); !posted)
    zc::log::warn(kTeamsLog, "team: ending roles before leaving: " + posted.error().to_string());
  // The lock is taken anew for each channel, so other operations can run in between, and one
  // channel that fails does not keep the others from being left.
  for (const auto& channel : channels) {
    std::lock_guard lock(session.state->lock);
    if (auto left = zc::forget_conversation(session.state->state, *session.client, channel); !left)
      zc::log::warn(kTeamsLog, "team: leaving a channel: " + left.error().to_string());
  }
  {
    std::lock_guard lock(session.state->lock);
    // Unlike a channel, the workspace itself must be forgotten for the call to succeed. If that
    // fails, the function returns here and the entries below are not cleared.
    if (auto left = zc::forget_conversation(session.state->state, *session.client, args.team); !left)
      return fail(std::move(left.error()));
  }
  std::lock_guard lock(session.state->lock);
  zc::State& state = session.state->state;
  zc::TeamState& t = state.teams;
  // What is still waiting for this workspace goes too: pending entries and join jobs carry its id
  // in their team field, so they are found by walking, while the maps below are keyed by it.
  // Erasing a key that is not there does nothing.
  std::erase_if(t.pending, [&](const auto& p) { return p.second.team == args.team; });
  std::erase_if(t.jobs, [&](const zc::JoinJob& j) { return j.team == args.team; });
  t.sent_own.erase(args.team);
  t.sent_roster.erase(args.team);
  t.log.logs.erase(args.team);
  if (auto saved = state.save(); !saved) return fail(std::move(saved.error()));
  return Null{};
}

}  // namespace app
