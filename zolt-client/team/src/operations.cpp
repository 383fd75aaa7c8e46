#include "zolt_client/team/operations.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "joined.hpp"
#include "removing.hpp"
#include "team_target.hpp"
#include "zolt_client/base/client_record.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/send/members.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/governance.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state_ops/changes.hpp"
#include "zolt_client/team/access.hpp"
#include "zolt_client/team/channel_jobs.hpp"
#include "zolt_client/team/directory.hpp"
#include "zolt_client/team/log_exchange.hpp"
#include "zolt_client/team/lookups.hpp"
#include "zolt_client/team/making.hpp"
#include "zolt_client/team/meta.hpp"
#include "zolt_client/team/removal.hpp"
#include "zolt_client/team_log/rules.hpp"
#include "zolt_client/team_log/workspace.hpp"
#include "zolt_proto/encoding.hpp"

namespace zolt_client::team {

namespace {

template <class T>
Op op_of(T value) {
  Op op;
  op.value = std::move(value);
  return op;
}

void tell_directory(State& state, const net::Client& api, const std::string& team,
                    const std::vector<std::string>& added, const std::vector<std::string>& removed) {
  if (auto told = announce_directory(state, api, team, added, removed); !told)
    log::warn(kTeamTarget, "team directory: " + told.error().to_string());
}

// The checks of one log change: a workspace the account is in, with a log, whose rules allow it.
std::expected<void, Error> authorize(State& state, std::string_view team, const Op& op) {
  if (auto m = require_member(state, team); !m) return std::unexpected(std::move(m.error()));
  const LogState* held = state::state_of(state, team);
  if (!held) return std::unexpected(Error::invalid("this workspace was made before roles were enforced"));
  if (auto refusal = team_log::validate(*held, state.my_user_id(), op))
    return team_log::ensure_allowed(false, "not allowed: " + *refusal);
  return {};
}

}  // namespace

Announcer announcer(const net::Client& api) {
  Announcer a;
  a.mark_roster_sent = [](State& state, std::string_view conversation) {
    team::workspace::note_meta_announced(state, conversation);
  };
  a.post_meta_line = [&api](const ConvDetails& details, State& state, std::string_view conversation,
                            MlsConversation& group, bool own_line) {
    return team::workspace::post_meta_line(state, api, conversation, group, details, own_line);
  };
  return a;
}

std::optional<TeamSettings> settings_snapshot(const state::ClientHandle& client, std::string_view team) {
  std::lock_guard lock(client.state->lock);
  if (const LogState* st = state::state_of(client.state->state, team)) return st->settings;
  return std::nullopt;
}

std::expected<void, Error> update_settings(const state::ClientHandle& client, std::string_view team,
                                           TeamSettings settings) {
  auto& d = settings.default_channels;
  d.erase(std::unique(d.begin(), d.end()), d.end());
  return authorize_and_append(client, team, op_of(Op::Set{std::nullopt, std::nullopt, std::move(settings)}));
}

std::expected<void, Error> authorize_and_append(const state::ClientHandle& client, std::string_view team,
                                                const Op& op) {
  {
    std::lock_guard lock(client.state->lock);
    if (auto kept = authorize_and_keep(client.state->state, team, op); !kept) return kept;
  }
  send_kept(client, team);
  return {};
}

std::expected<void, Error> authorize_and_append(State& state, const net::Client& api, std::string_view team,
                                                const Op& op) {
  if (auto allowed = authorize(state, team, op); !allowed) return allowed;
  if (auto appended = log_flows::append(state, api, std::string(team), op); !appended)
    return std::unexpected(std::move(appended.error()));
  return {};
}

std::expected<void, Error> authorize_and_keep(State& state, std::string_view team, const Op& op) {
  if (auto allowed = authorize(state, team, op); !allowed) return allowed;
  if (auto kept = log_flows::keep(state, std::string(team), op); !kept)
    return std::unexpected(std::move(kept.error()));
  return {};
}

void send_kept(const state::ClientHandle& client, std::string_view team) {
  if (auto posted = log_flows::post_unsent(client, std::string(team)); !posted)
    log::warn(kTeamLogTarget, "team log: " + posted.error().to_string() + "; kept to send again");
}

std::expected<void, Error> change_settings(const state::ClientHandle& client, std::string_view team,
                                           const SettingsEdit& edit) {
  {
    std::lock_guard lock(client.state->lock);
    State& state = client.state->state;
    if (auto m = require_member(state, team); !m) return std::unexpected(std::move(m.error()));
    const LogState* held = state::state_of(state, team);
    if (!held) return std::unexpected(Error::invalid("this workspace was made before roles were enforced"));
    TeamSettings settings = held->settings;
    if (auto edited = edit(settings); !edited) return edited;
    auto& d = settings.default_channels;
    d.erase(std::unique(d.begin(), d.end()), d.end());
    if (auto kept =
            authorize_and_keep(state, team, op_of(Op::Set{std::nullopt, std::nullopt, std::move(settings)}));
        !kept)
      return kept;
  }
  send_kept(client, team);
  return {};
}

std::expected<std::string, Error> create_channel(const state::ClientHandle& client, const SetTimer& set_timer,
                                                 std::string_view team, std::string_view name,
                                                 std::optional<std::string> topic, bool public_,
                                                 const std::vector<std::string>& accounts, bool default_,
                                                 const Forget& undo) {
  auto title = team_log::normalize_name(name);
  if (!title) return std::unexpected(std::move(title.error()));
  std::string about;
  if (topic) {
    auto checked = team_log::check_topic(*topic);
    if (!checked) return std::unexpected(std::move(checked.error()));
    about = std::move(*checked);
  }
  auto people = team_log::normalize_accounts(accounts);
  if (!people) return std::unexpected(std::move(people.error()));
  const std::string ws(team);

  std::optional<std::uint64_t> timer;
  std::string id;
  {
    // One hold of the lock from the checks to the registering of the new channel, let go only at
    // its network waits (the group's own key packages, the log's record, the commit and the
    // Welcome), each once what it needs is on disk; the mark keeps the round off the channel.
    std::lock_guard lock(client.state->lock);
    State& state = client.state->state;
    ReleaseAtNetwork release(state);
    auto group = require_member(state, ws);
    if (!group) return std::unexpected(std::move(group.error()));
    for (const auto& a : *people)
      if (!std::binary_search(group->members.begin(), group->members.end(), a))
        return std::unexpected(Error::invalid(a + " is not in this workspace; invite them first"));
    if (const LogState* st = state::state_of(state, ws)) {
      const std::string own = state.my_user_id();
      if (auto ok = team_log::ensure_allowed(
              team_log::may_create_channel(*st, own, public_),
              std::string("only admins may create ") + (public_ ? "public" : "private") + " channels here");
          !ok)
        return std::unexpected(std::move(ok.error()));
      if (!team_log::is_admin(*st, own))
        for (const auto& a : *people)
          if (team_log::role_of(*st, a) == TeamRole::guest)
            return std::unexpected(
                team_log::ensure_allowed(false, a + " is a guest: only admins add guests to channels")
                    .error());
      timer = st->settings.default_ttl;
    }

    ConvDetails details;
    details.title = *title;
    if (!about.empty()) details.topic = about;
    details.team = ws;
    details.public_ = public_;
    details.kind = ConvKind::channel;
    // Only this account's devices at first: the others are welcomed once the log knows the channel.
    // Marked as being made from before its group exists, so a creation cut short is settled later.
    id = random_hex(16);
    const auto group_id = zolt_proto::hex_decode(id);
    if (!group_id) return std::unexpected(Error::not_found());
    // The new channel's turn, so the round does not send its commit again meanwhile.
    ConversationTurn turn(state, id);
    turn.wait();
    mark_making(state, id, ws);
    struct Done {
      std::string id;
      ~Done() { done_making(id); }
    } done{id};
    auto started = start_conversation(state, *client.client, announcer(*client.client), {}, *title, details,
                                      crypto::ByteView(*group_id));
    if (!started) {
      clear_making(state, id);
      (void)state.save();
      return std::unexpected(std::move(started.error()));
    }
    if (auto c = state.conversations.find(id); c != state.conversations.end()) {
      c->second.kind = ConvKind::channel;
      c->second.topic = about;
      c->second.team = ws;
      c->second.public_ = public_;
    }
    const auto undone = [&](Error error) -> std::unexpected<Error> {
      clear_making(state, id);
      if (undo)
        undo(state, *client.client, id);
      else
        (void)state.save();
      return std::unexpected(std::move(error));
    };

    if (state::state_of(state, ws)) {
      auto appended = log_flows::append(state, *client.client, ws,
                                        op_of(Op::Channel{id, true, public_, std::nullopt, std::nullopt}));
      if (!appended) return undone(std::move(appended.error()));
      // Nobody is welcomed to a channel the others' logs do not know yet.
      if (!appended->sent) return undone(appended->not_sent.value_or(Error::network("not sent")));
    }
    if (!people->empty()) {
      if (auto added = add_to_channels(state, *client.client, id, *people, false); !added)
        return undone(std::move(added.error()));
      std::vector<std::string> missing;
      if (auto c = state.conversations.find(id); c != state.conversations.end())
        for (const auto& a : *people)
          if (!std::binary_search(c->second.members.begin(), c->second.members.end(), a))
            missing.push_back(a);
      if (!missing.empty()) {
        std::string names;
        for (const auto& a : missing) names += (names.empty() ? "" : ", ") + a;
        return undone(Error::invalid("not on ZOLT yet (or out of keys): " + names));
      }
    }
    if (auto made = state.conversations.find(id); public_ && default_ && made != state.conversations.end()) {
      const ConversationInfo& channel = made->second;
      if (auto w = state.conversations.find(ws); w != state.conversations.end()) {
        DirEntry entry;
        entry.id = id;
        entry.name = channel.title;
        entry.topic = channel.topic;
        entry.public_ = true;
        entry.archived = false;
        entry.default_ = true;
        entry.members = static_cast<std::uint32_t>(channel.members.size());
        entry.ts = now_ms();
        w->second.team_dir.insert_or_assign(id, std::move(entry));
      }
    }
    if (public_) tell_directory(state, *client.client, ws, {}, {});
    clear_making(state, id);
    if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
  }
  if (timer && set_timer)
    if (auto set = set_timer(client, id, timer); !set) return std::unexpected(std::move(set.error()));
  return id;
}

namespace {

// An invite whose commit into the workspace group waits for the server's answer: what it still
// owes the people it adds once they are in (their log, the default channels, the line, the
// directory). Kept with the state until the commit is settled.
struct KeptInvite {
  std::string team;
  std::vector<std::string> people;
  TeamRole role = TeamRole::member;

  static constexpr auto json_table() {
    using jsonrec::field;
    return jsonrec::record<KeptInvite>("KeptInvite", field("team", &KeptInvite::team),
                                       field("people", &KeptInvite::people),
                                       field("role", &KeptInvite::role).or_default());
  }
};
constexpr ClientRecord<std::vector<KeptInvite>> kKeptInvites("team.invites", kTeamTarget,
                                                             "invites waiting for the server's answer");
constexpr std::size_t kMaxKeptInvites = 50;

void keep_invite(State& state, KeptInvite invite) {
  auto kept = kKeptInvites.read_or_empty(state.mls.get());
  std::erase_if(kept,
                [&](const KeptInvite& k) { return k.team == invite.team && k.people == invite.people; });
  if (kept.size() >= kMaxKeptInvites) kept.erase(kept.begin());
  kept.push_back(std::move(invite));
  kKeptInvites.write(state.mls.get(), kept);
}

// What the invite owes the newcomers once they are in the workspace group.
void welcome_invited(State& state, const net::Client& api, const std::string& ws,
                     const std::vector<std::string>& newcomers, TeamRole role) {
  // The newcomers get the log before anything of the workspace's channels: their devices judge the
  // channels by it.
  if (state::state_of(state, ws))
    if (auto sent = log_flows::send_logs(state, api, ws); !sent)
      log::warn(kTeamTarget, "team: sending the log to the people invited: " + sent.error().to_string());

  if (role != TeamRole::guest) {
    // Chosen before any of them is added: each addition lets others in.
    std::vector<std::string> defaults;
    const LogState* st = state::state_of(state, ws);
    for (const ConversationInfo* c : channels_of(state, ws)) {
      bool is_default = false;
      if (st) {
        const auto& d = st->settings.default_channels;
        is_default = std::find(d.begin(), d.end(), c->id) != d.end();
      } else if (auto w = state.conversations.find(ws); w != state.conversations.end()) {
        auto e = w->second.team_dir.find(c->id);
        is_default = e != w->second.team_dir.end() && e->second.default_;
      }
      if (is_default) defaults.push_back(c->id);
    }
    for (const auto& channel : defaults)
      if (auto r = add_to_channels(state, api, channel, newcomers); !r)
        log::warn(kTeamTarget, "team: adding to a default channel: " + r.error().to_string());
  }
  push_system_line(state, ws, "You added " + joined(newcomers), now_ms());
  tell_directory(state, api, ws, newcomers, {});
}

// A step of the invite that answers nothing but its failure.
std::expected<std::optional<std::string>, Error> as_invite(std::expected<void, Error> step) {
  if (!step) return std::unexpected(std::move(step.error()));
  return std::optional<std::string>();
}

struct KeptOutcome {
  enum What { none, waiting, done } what = none;
  std::string line;
};

// An invite of these people kept while its commit waits: the commit goes out again first. Still
// unanswered, the invite waits; taken, what it owes is done now; refused, it is dropped and the
// invite starts anew.
KeptOutcome invite_waiting(State& state, const net::Client& api, const std::string& ws,
                           const std::vector<std::string>& people) {
  const auto kept = kKeptInvites.read_or_empty(state.mls.get());
  const bool asked_before = std::any_of(kept.begin(), kept.end(), [&](const KeptInvite& k) {
    return k.team == ws && std::all_of(people.begin(), people.end(), [&](const std::string& a) {
             return a == state.my_user_id() ||
                    std::find(k.people.begin(), k.people.end(), a) != k.people.end();
           });
  });
  if (!asked_before) return {};
  auto group = load_group(state, ws);
  if (!group) return {};
  Settled settled;
  if (still_unanswered(state, api, **group, &settled)) {
    std::vector<std::string> waiting;
    for (const auto& a : people)
      if (a != state.my_user_id()) waiting.push_back(a);
    return {KeptOutcome::waiting, adding_line(waiting)};
  }
  // Taken just now, its Welcome out: the newcomers learn the workspace's details, then get what
  // the invite owes them.
  if (settled.welcomed) {
    if (auto told = team::workspace::announce_meta(state, api, ws); !told)
      log::warn(kTeamTarget, "team: settings for newcomers: " + told.error().to_string());
    team::workspace::note_meta_announced(state, ws);
  }
  (void)finish_kept_invites(state, api, ws);
  auto c = state.conversations.find(ws);
  const bool in =
      c != state.conversations.end() && std::all_of(people.begin(), people.end(), [&](const std::string& a) {
        return std::binary_search(c->second.members.begin(), c->second.members.end(), a);
      });
  return {in ? KeptOutcome::done : KeptOutcome::none, {}};
}

}  // namespace

std::expected<std::optional<std::string>, Error> invite(const state::ClientHandle& client,
                                                        std::string_view team,
                                                        const std::vector<std::string>& accounts,
                                                        TeamRole role) {
  auto people = team_log::normalize_accounts(accounts);
  if (!people) return std::unexpected(std::move(people.error()));
  const std::string ws(team);
  std::lock_guard lock(client.state->lock);
  State& state = client.state->state;
  const net::Client& api = *client.client;
  // The log's records, the claims, the commit and the Welcome leave without the lock, in the
  // workspace group's turn; what was read before a wait is not held across it.
  ReleaseAtNetwork release(state);
  ConversationTurn turn(state, ws);
  turn.wait();
  // An invite of these people waits for the server's answer to its commit: it goes out again
  // first; still unanswered, the invite waits with it, and taken, what the invite still owes is
  // done now.
  if (auto kept = invite_waiting(state, api, ws, *people); kept.what == KeptOutcome::waiting)
    return std::optional<std::string>(std::move(kept.line));
  else if (kept.what == KeptOutcome::done)
    return as_invite(state.save());
  auto group = require_member(state, ws);
  if (!group) return std::unexpected(std::move(group.error()));
  const std::string own = state.my_user_id();
  std::vector<std::string> newcomers;
  for (const auto& a : *people)
    if (a != own && !std::binary_search(group->members.begin(), group->members.end(), a))
      newcomers.push_back(a);
  if (newcomers.empty()) return std::unexpected(Error::invalid("they are all in this workspace already"));

  if (const LogState* held = state::state_of(state, ws)) {
    const LogState copy = *held;
    if (auto ok = team_log::ensure_allowed(team_log::may_invite(copy, own),
                                           "only admins may invite people to this workspace");
        !ok)
      return as_invite(std::move(ok));
    if (role == TeamRole::owner)
      return std::unexpected(Error::invalid("invite as admin, then transfer ownership"));
    // A role other than member is given only where the rules let this account give it, also to
    // a newcomer who still holds it from before (a former admin brought back as an admin); a
    // former guest invited as a member likewise: every device would refuse the change otherwise.
    for (const auto& n : newcomers)
      if (role != TeamRole::member || team_log::role_of(copy, n) != role)
        if (team_log::validate(copy, own, op_of(Op::Role{n, role})))
          return as_invite(team_log::ensure_allowed(false, "you may not give that role"));
    for (const auto& n : newcomers)
      if (copy.bans.contains(n)) {
        if (auto ok =
                team_log::ensure_allowed(team_log::is_admin(copy, own), n + " is banned from this workspace");
            !ok)
          return as_invite(std::move(ok));
        if (auto appended = log_flows::append(state, api, ws, op_of(Op::Ban{n, false})); !appended)
          return std::unexpected(std::move(appended.error()));
      }
    for (const auto& n : newcomers)
      if (team_log::role_of(copy, n) != role)
        if (auto appended = log_flows::append(state, api, ws, op_of(Op::Role{n, role})); !appended)
          return std::unexpected(std::move(appended.error()));
    // The others' devices judge the additions by their logs: a ban lifted or a role given here
    // reaches them before anyone is added.
    if (auto posted = log_flows::post_unsent(state, api, ws); !posted) return as_invite(std::move(posted));
  } else if (role != TeamRole::member) {
    return std::unexpected(
        Error::invalid("this workspace was made before roles; roles cannot be given here"));
  }

  std::vector<std::string> waiting;
  auto added = add_to_channels(state, api, ws, newcomers, true, &waiting);
  // Another change of the workspace's members took the server first: most often someone else
  // inviting the same people at the same moment.
  if (!added && added.error().kind() == Error::Kind::Conflict)
    return std::unexpected(Error::invalid(
        joined(newcomers) + " may be in this workspace already: someone else changed it at the same moment"));
  if (!added) return std::unexpected(std::move(added.error()));
  // The commit that adds them waits for the server's answer: the rest of the invite is kept and
  // done once it is taken.
  if (!waiting.empty()) {
    keep_invite(state, KeptInvite{ws, waiting, role});
    if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
    return std::optional<std::string>(adding_line(waiting));
  }
  if (*added == 0)
    return std::unexpected(Error::invalid("nobody new to add (not on ZOLT yet, or out of keys)"));
  welcome_invited(state, api, ws, newcomers, role);
  if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
  return std::optional<std::string>();
}

std::vector<ClientEvent> finish_kept_invites(State& state, const net::Client& api, std::string_view team) {
  const std::string ws(team);
  auto kept = kKeptInvites.read_or_empty(state.mls.get());
  std::vector<KeptInvite> mine;
  std::erase_if(kept, [&](KeptInvite& k) {
    if (k.team != ws) return false;
    mine.push_back(std::move(k));
    return true;
  });
  if (mine.empty()) return {};
  kKeptInvites.write(state.mls.get(), kept);
  auto group = state.conversations.find(ws);
  if (group == state.conversations.end()) return {};
  const std::vector<std::string> members = group->second.members;
  for (const auto& k : mine) {
    std::vector<std::string> in;
    for (const auto& a : k.people)
      if (std::binary_search(members.begin(), members.end(), a)) in.push_back(a);
    if (!in.empty()) welcome_invited(state, api, ws, in, k.role);
  }
  return {ClientEvent{event::Team{ws}}};
}

namespace {

bool lists(const std::vector<std::string>& members, const std::string& account) {
  return std::find(members.begin(), members.end(), account) != members.end();
}

// Whether this account may take the people out of the workspace: a workspace it is in, and with a
// log, each of them one it could ban.
std::expected<void, Error> check_removal(const State& state, const std::string& ws,
                                         const std::vector<std::string>& people) {
  if (auto group = require_member(state, ws); !group) return std::unexpected(std::move(group.error()));
  if (const LogState* held = state::state_of(state, ws)) {
    const std::string own = state.my_user_id();
    for (const auto& a : people)
      if (team_log::validate(*held, own, op_of(Op::Ban{a, true})))
        return team_log::ensure_allowed(
            false, "you may not remove " + a + " (admins remove people below their own role)");
  }
  return {};
}

// Takes the people out of the workspace group, their removal kept from before its commit is made:
// a removal whose send got no answer or a refusal of the moment is made again by the round, and
// the call goes on as if made. Then the channels where this device is the one to take them out
// (the others' devices do the rest).
std::expected<void, Error> remove_everywhere(const state::ClientHandle& client, const std::string& ws,
                                             const std::vector<std::string>& people, bool ban) {
  std::lock_guard lock(client.state->lock);
  State& state = client.state->state;
  const net::Client& api = *client.client;
  // The commits and the log's records leave without the lock, each in its group's turn.
  ReleaseAtNetwork release(state);
  ConversationTurn turn(state, ws);
  turn.wait();
  if (auto ok = check_removal(state, ws, people); !ok) return ok;
  std::vector<std::string> kept;
  for (const auto& a : people)
    if (lists(state.conversations.at(ws).members, a)) {
      keep_removal(state, ws, a, ban);
      kept.push_back(a);
    }
  if (!kept.empty())
    if (auto saved = state.save(); !saved) {
      for (const auto& a : kept) settle_removal(state, ws, a);
      return saved;
    }
  auto removed = remove_from_workspace_group(state, api, ws, people);
  if (!removed && !kept.empty() && worth_retrying(removed.error())) {
    log::warn(kTeamTarget,
              "team: removing " + joined(kept) + ": " + removed.error().to_string() + "; tried again later");
  } else {
    for (const auto& a : kept) settle_removal(state, ws, a);
    auto saved = state.save();
    if (!removed) return removed;
    if (!saved) return saved;
  }
  (void)take_out_of_channels(state, api, ws);
  return {};
}

}  // namespace

std::expected<void, Error> remove_from_workspace_group(State& state, const net::Client& api,
                                                       const std::string& ws,
                                                       const std::vector<std::string>& people) {
  if (auto ok = check_removal(state, ws, people); !ok) return ok;
  const std::vector<std::string> before = state.conversations.at(ws).members;
  std::optional<LogState> copy;
  if (const LogState* held = state::state_of(state, ws)) copy = *held;
  if (auto removed = team::workspace::remove_members(state, api, ws, people); !removed) return removed;
  if (copy) {
    // The log keeps the people removed as guests, who may change nothing in it: a removed admin
    // keeps no powers, and what anyone signs in their name from now on is refused everywhere,
    // while what they did before stays in the chain as it was.
    for (const auto& a : people) {
      if (!std::binary_search(before.begin(), before.end(), a) || copy->bans.contains(a) ||
          team_log::role_of(*copy, a) == TeamRole::guest)
        continue;
      if (auto appended = log_flows::append(state, api, ws, op_of(Op::Role{a, TeamRole::guest})); !appended)
        return std::unexpected(std::move(appended.error()));
    }
  }
  team_log::audit_member_changes(state, ws, {}, people);
  tell_directory(state, api, ws, {}, people);
  return state.save();
}

std::expected<void, Error> remove_people(const state::ClientHandle& client, std::string_view team,
                                         const std::vector<std::string>& accounts) {
  auto people = team_log::normalize_accounts(accounts);
  if (!people) return std::unexpected(std::move(people.error()));
  return remove_everywhere(client, std::string(team), *people, false);
}

std::expected<void, Error> ban(const state::ClientHandle& client, std::string_view team,
                               const std::string& account, bool on) {
  const std::string ws(team);
  bool owed = false;
  // The workspace group's turn, asked for with the ban standing and held from its record's post to
  // the removal it owes: the round's own removal of what bans owe cannot come in between and leave
  // this one nobody to remove.
  std::optional<ConversationTurn> turn;
  {
    std::lock_guard lock(client.state->lock);
    State& state = client.state->state;
    if (auto kept = authorize_and_keep(state, ws, op_of(Op::Ban{account, on})); !kept) return kept;
    if (auto w = state.conversations.find(ws);
        on && w != state.conversations.end() && lists(w->second.members, account)) {
      // Owed from the moment the ban stands: a removal cut short is made by the round.
      keep_removal(state, ws, account, true);
      owed = true;
      if (auto saved = state.save(); !saved) return saved;
      turn.emplace(state, ws);
    }
  }
  if (turn) turn->wait();
  send_kept(client, ws);
  if (!on) return {};
  // Someone else's removal may have taken the account out meanwhile: then nothing more is owed
  // there, and what is left are the channels.
  bool in_group = false;
  {
    std::lock_guard lock(client.state->lock);
    State& state = client.state->state;
    if (owed)
      if (auto group = load_group(state, ws)) {
        const auto members = (*group)->members();
        in_group = std::any_of(members.begin(), members.end(),
                               [&](const std::string& m) { return user_id_or_empty(m) == account; });
      }
    if (!in_group) {
      if (owed) {
        settle_removal(state, ws, account);
        if (auto saved = state.save(); !saved) return saved;
      }
      ReleaseAtNetwork release(state);
      (void)take_out_of_channels(state, *client.client, ws);
      return {};
    }
  }
  return remove_everywhere(client, ws, {account}, true);
}

bool worth_retrying(const Error& e) {
  return e.is_retryable() || e.kind() == Error::Kind::Protocol;
}

}  // namespace zolt_client::team
