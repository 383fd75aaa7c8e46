#include "zolt_client/messaging/workspaces.hpp"

#include <algorithm>
#include <functional>
#include <mutex>

#include "zolt_client/base/log.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/messaging/asks.hpp"
#include "zolt_client/messaging/forget.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/records/team/dir_entry.hpp"
#include "zolt_client/rich_send/text.hpp"
#include "zolt_client/send/kept_ops.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/send/start.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state_ops/posting.hpp"
#include "zolt_client/team/departed.hpp"
#include "zolt_client/team/join_requests.hpp"
#include "zolt_client/team/log_exchange.hpp"
#include "zolt_client/team/lookups.hpp"
#include "zolt_client/team/making.hpp"
#include "zolt_client/team/meta.hpp"
#include "zolt_client/team/operations.hpp"
#include "zolt_client/team_log/record.hpp"
#include "zolt_client/team_log/rules.hpp"
#include "zolt_client/team_log/workspace.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/signing.hpp"

namespace zolt_client::inline messaging {

namespace {

constexpr log::Target kWorkspacesTarget("messaging");

Op workspace_op(auto value) {
  Op op;
  op.value = std::move(value);
  return op;
}

void forget_made(State& state, const net::Client& api, std::string_view conversation) {
  if (auto gone = forget_conversation(state, api, conversation); !gone)
    log::warn(kWorkspacesTarget, "team: undoing a creation: " + gone.error().to_string());
}

// Forgets a workspace whose creation failed before anyone else was welcomed: its channels, its
// group, its conversation and its log. The creation's own error is the one reported.
void undo_workspace(State& state, const net::Client& api, const std::string& id) {
  // The leave notices go without the lock.
  ReleaseAtNetwork release(state);
  std::vector<std::string> channels;
  for (const auto& [cid, c] : state.conversations)
    if (c.team == id) channels.push_back(cid);
  for (const auto& cid : channels) forget_made(state, api, cid);
  forget_made(state, api, id);
  state.teams.log.logs.erase(id);
  state.teams.log.audit.erase(id);
  team::log_flows::forget_unsent(state, id);
  team::clear_making_workspace(state, id);
  if (auto saved = state.save(); !saved)
    log::warn(kWorkspacesTarget, "team: undoing a creation: " + saved.error().to_string());
}

// The group with only this account's devices, then its genesis record; marked as being made (with
// the people to welcome) before its group exists. The workspace id.
std::expected<std::string, Error> start_workspace(const state::ClientHandle& client, const std::string& name,
                                                  const std::string& topic,
                                                  const std::vector<std::string>& others) {
  std::lock_guard lock(client.state->lock);
  State& state = client.state->state;
  const net::Client& api = *client.client;
  // The group's own key packages, its details and its first record leave without the lock; the
  // mark says the workspace is being made here, so the round leaves it alone meanwhile.
  ReleaseAtNetwork release(state);
  auto key = zolt_proto::signing_key_from_bytes(
      crypto::ByteView(state.auth_secret.data(), state.auth_secret.size()));
  if (!key) return std::unexpected(Error::from_proto(key.error()));
  const std::string nonce = random_hex(16);
  const std::string id = team_log::team_id_hex(client.device_id, zolt_proto::public_key_b64(*key), nonce);
  const auto gid = zolt_proto::hex_decode(id);
  if (!gid) return std::unexpected(Error::not_found());

  ConvDetails details;
  details.title = name;
  if (!topic.empty()) details.topic = topic;
  details.kind = ConvKind::team;
  team::mark_making_workspace(state, id, others);
  auto started =
      start_conversation(state, api, team::announcer(api), {}, name, details, crypto::ByteView(*gid));
  if (!started) {
    team::clear_making_workspace(state, id);
    team::done_making_workspace(id);
    (void)state.save();
    return std::unexpected(std::move(started.error()));
  }
  if (auto c = state.conversations.find(id); c != state.conversations.end()) {
    c->second.kind = ConvKind::team;
    c->second.topic = topic;
  }
  if (auto made = team::log_flows::append(state, api, id, workspace_op(Op::Genesis{nonce, name, topic}));
      !made) {
    undo_workspace(state, api, id);
    team::done_making_workspace(id);
    return std::unexpected(std::move(made.error()));
  }
  return id;
}

}  // namespace

namespace {

// What the same creation asked again repeats: the name, topic and people.
std::string workspace_asked(const std::string& name, const std::string& topic,
                            const std::vector<std::string>& others) {
  return name + "\x1f" + topic + "\x1f" + accounts_key(others);
}

// The workspace's welcome of its people taken on from where it stands, in its group's turn.
// `first`: the creation's own try, where a refusal for good of the commit that adds them undoes
// the workspace (nobody else holds it) and is the creation's error.
std::expected<void, Error> carry_on_welcome(const state::ClientHandle& client, const KeptOp& op, bool first) {
  std::lock_guard lock(client.state->lock);
  State& state = client.state->state;
  // The commits, the Welcomes and the posts leave without the lock.
  ReleaseAtNetwork release(state);
  ConversationTurn turn(state, op.target);
  turn.wait();
  // The round may have finished it meanwhile.
  auto again = op_by_id(state, op.id);
  if (!again || again->done != 0) return {};
  const team::InviteStep step = team::carry_on_invite(state, *client.client, *again, first);
  if (step.stage != team::InviteStep::refused || !step.error) return {};
  if (!first) {
    log::warn(kWorkspacesTarget, "team: welcoming a new workspace's people: " + step.error->to_string());
    return {};
  }
  undo_workspace(state, *client.client, op.target);
  return std::unexpected(*step.error);
}

// Told as done: asked again after that, it is a new workspace (unless a send of it failed).
void workspace_answered(const state::ClientHandle& client, const std::string& op,
                        std::uint64_t failed_before) {
  std::lock_guard lock(client.state->lock);
  State& state = client.state->state;
  auto now = op_by_id(state, op);
  if (!now || now->done == 0) return;
  answer_op(state, op, failed_before);
  if (auto saved = state.save(); !saved)
    log::warn(kWorkspacesTarget, "team: save: " + saved.error().to_string());
}

}  // namespace

std::expected<std::string, Error> create_workspace(const state::ClientHandle& client, const std::string& name,
                                                   const std::string& topic,
                                                   const std::vector<std::string>& others) {
  const std::uint64_t failed_before = sends_failed_here();
  const std::string asked = workspace_asked(name, topic, others);
  // The same creation asked again while its welcome is under way or just done: that workspace,
  // taken on from where it stands; nothing is made twice.
  std::optional<KeptOp> same;
  {
    std::lock_guard lock(client.state->lock);
    State& state = client.state->state;
    if (auto op = find_op(state, "workspace", asked)) {
      if (auto w = state.conversations.find(op->target); w != state.conversations.end() && w->second.active)
        same = std::move(op);
      else
        drop_op(state, op->id);
    }
  }
  if (same) {
    if (same->done == 0) (void)carry_on_welcome(client, *same, false);
    workspace_answered(client, same->id, failed_before);
    return same->target;
  }
  auto id = start_workspace(client, name, topic, others);
  if (!id) return id;
  struct Done {
    std::string id;
    ~Done() { team::done_making_workspace(id); }
  } done{*id};
  const auto undone = [&](Error error) -> std::unexpected<Error> {
    std::lock_guard lock(client.state->lock);
    undo_workspace(client.state->state, *client.client, *id);
    return std::unexpected(std::move(error));
  };
  auto channel = team::create_channel(client, &rich_send::set_disappearing, *id, "general", std::string(),
                                      true, {}, true, &forget_made);
  if (!channel) return undone(std::move(channel.error()));
  TeamSettings settings;
  settings.default_channels = {channel->id};
  KeptOp op = new_op("workspace", asked, *id);
  op.people = others;
  {
    std::lock_guard lock(client.state->lock);
    State& state = client.state->state;
    // The settings' record leaves without the lock.
    ReleaseAtNetwork release(state);
    if (auto set = team::authorize_and_append(
            state, *client.client, *id,
            workspace_op(Op::Set{std::nullopt, std::nullopt, std::move(settings)}));
        !set) {
      undo_workspace(state, *client.client, *id);
      return std::unexpected(std::move(set.error()));
    }
    // Whole now (its log, "general", the settings): from here on the others are brought in by a
    // kept operation, the group first, then the log and the details, then "general", which the
    // round (or the same creation asked again) carries on; the mark of a creation cut short goes
    // in the same save.
    keep_op(state, op);
    team::clear_making_workspace(state, *id);
    if (auto saved = state.save(); !saved) {
      undo_workspace(state, *client.client, *id);
      return std::unexpected(std::move(saved.error()));
    }
  }
  if (auto welcomed = carry_on_welcome(client, op, true); !welcomed)
    return std::unexpected(std::move(welcomed.error()));
  workspace_answered(client, op.id, failed_before);
  return id;
}

std::expected<void, Error> rename_workspace(const state::ClientHandle& client, const std::string& team,
                                            const std::string& name, std::optional<std::string> topic) {
  bool logged = false;
  {
    std::lock_guard lock(client.state->lock);
    State& state = client.state->state;
    if (auto w = team::require_member(state, team); !w) return std::unexpected(std::move(w.error()));
    if (const LogState* st = state::state_of(state, team)) {
      if (auto ok = team_log::ensure_allowed(team_log::is_admin(*st, state.my_user_id()),
                                             "only admins may rename the workspace");
          !ok)
        return ok;
      if (auto kept = team::log_flows::keep(state, team, workspace_op(Op::Set{name, topic, std::nullopt}));
          !kept)
        return std::unexpected(std::move(kept.error()));
      logged = true;
    }
  }
  if (logged) team::send_kept(client, team);
  ConvDetails change;
  change.title = name;
  change.topic = topic;
  // With a log, its record takes the new name to every member's device, which puts the log's name
  // over the details anyway: details that could not go now fail nothing.
  std::function<void(const Error&)> excuse;
  if (logged)
    excuse = [](const Error& e) {
      log::warn(kWorkspacesTarget, "team: a workspace's details: " + e.to_string());
    };
  return team::workspace_mode::send_meta_change(client, team, change, excuse);
}

std::expected<void, Error> ask_to_join(State& state, const net::Client& api, const std::string& conversation,
                                       std::string_view team_text, std::string_view note_text) {
  const std::string team(text::trim(team_text));
  const std::string note(text::trim(note_text));
  if (!team_log::fits_one_line(note, team::team_asks::max_note_chars))
    return std::unexpected(Error::invalid("the note is at most 500 characters, one line"));
  if (!records::is_hex_id(team)) return std::unexpected(Error::invalid("that is not a workspace id"));
  // The ask leaves without the lock, in the conversation's turn; it is kept here once it went.
  ReleaseAtNetwork release(state);
  ConversationTurn turn(state, conversation);
  turn.wait();
  if (!team::team_asks::direct_peer(state, conversation))
    return std::unexpected(Error::invalid("ask through a 1:1 conversation with a member"));
  if (auto w = state.conversations.find(team); w != state.conversations.end() && w->second.active)
    return std::unexpected(Error::invalid("you are in this workspace already"));
  if (auto may = check_can_post(state, conversation); !may) return may;
  const std::uint64_t ts = now_ms();
  const auto bytes = Payload{payload::TeamAsk{payload::version, team, note, ts}}.serialize();
  auto group = load_group(state, conversation);
  if (!group) return std::unexpected(std::move(group.error()));
  if (auto sent = post_to_conversation(state, api, **group, bytes); !sent) return sent;
  auto& mine = state.teams.asks.mine;
  std::erase_if(mine, [&](const MyJoinRequest& r) { return r.team == team; });
  mine.push_back(MyJoinRequest{team, "", conversation, JoinState::pending, ts});
  if (mine.size() > AskStore::max_mine) mine.erase(mine.begin());
  return state.save();
}

bool may_decide(const State& state, std::string_view team) {
  const LogState* st = state::state_of(state, team);
  return !st || team_log::may_invite(*st, state.my_user_id());
}

std::expected<std::optional<std::string>, Error> decide_join_request(const state::ClientHandle& client,
                                                                     const std::string& team,
                                                                     const std::string& account,
                                                                     bool approve) {
  {
    std::lock_guard lock(client.state->lock);
    const State& state = client.state->state;
    if (auto ok = team_log::ensure_allowed(may_decide(state, team),
                                           "only those who may invite decide join requests");
        !ok)
      return std::unexpected(std::move(ok.error()));
    auto p = state.teams.asks.pending.find(team);
    if (p == state.teams.asks.pending.end() || !p->second.contains(account))
      return std::unexpected(Error::not_found());
  }
  if (approve) {
    auto invited = team::invite(client, team, {account}, TeamRole::member);
    if (!invited) return std::unexpected(std::move(invited.error()));
    // The commit that adds them waits for the server's answer: the decision cannot go into the
    // group before it. The request stays until then (asked again, the same invite waits with it);
    // once they are in, the lists drop the request of a member.
    if (*invited) return invited;
  }
  {
    std::lock_guard lock(client.state->lock);
    State& state = client.state->state;
    // The decision leaves without the lock, in the workspace group's turn; it is applied here once
    // it went.
    ReleaseAtNetwork release(state);
    ConversationTurn turn(state, team);
    turn.wait();
    const payload::TeamAskDone done{payload::version, account, approve, now_ms()};
    auto group = load_group(state, team);
    if (!group) return std::unexpected(std::move(group.error()));
    if (auto sent = post_to_conversation(state, *client.client, **group, Payload{done}.serialize()); !sent)
      return std::unexpected(std::move(sent.error()));
    group = {};
    // Applied here as every member applies the one it receives, this account deciding.
    if (auto applied =
            receive_team_ask_done(Received{state, team, client.device_id, state.my_user_id()}, done);
        !applied)
      return std::unexpected(std::move(applied.error()));
    if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
  }
  // The answer to the asker, out of the workspace group's turn, in its own conversation's.
  (void)send_kept_asks(client);
  return std::optional<std::string>();
}

std::expected<void, Error> leave_workspace(const state::ClientHandle& client, const std::string& team,
                                           bool leave_channels) {
  std::vector<std::string> channels;
  {
    std::lock_guard lock(client.state->lock);
    const State& state = client.state->state;
    auto w = state.conversations.find(team);
    // The same leave asked again, its first answer lost: it is done.
    if (w == state.conversations.end() && find_op(state, "leave", team)) return {};
    if (w == state.conversations.end()) return std::unexpected(Error::not_found());
    if (w->second.kind != ConvKind::team)
      return std::unexpected(Error::invalid("that conversation is not a workspace"));
    const ConversationInfo& group = w->second;
    if (const LogState* st = state::state_of(state, team); st && group.active) {
      std::size_t owners = 0;
      for (const auto& [account, role] : st->roles)
        if (role == TeamRole::owner &&
            std::find(group.members.begin(), group.members.end(), account) != group.members.end())
          ++owners;
      if (owners < 2 && team_log::role_of(*st, state.my_user_id()) == TeamRole::owner &&
          group.members.size() >= 2)
        return std::unexpected(Error::invalid("you are the only owner: transfer ownership before leaving"));
    }
    if (leave_channels)
      for (const auto& [id, c] : state.conversations)
        if (c.kind == ConvKind::channel && c.team == team) channels.push_back(id);
    // Leaving ends the person's roles, told before they are gone; what does not get through is
    // ended by the workspace's first remaining owner once they are gone.
    if (group.active)
      for (const auto& op : team::own_role_endings(state, team))
        if (auto kept = team::authorize_and_keep(client.state->state, team, op); !kept)
          log::warn(kWorkspacesTarget, "team: ending a role before leaving: " + kept.error().to_string());
  }
  if (auto posted = team::log_flows::post_unsent(client, team); !posted)
    log::warn(kWorkspacesTarget, "team: ending roles before leaving: " + posted.error().to_string());
  for (const auto& channel : channels) {
    std::lock_guard lock(client.state->lock);
    // Each leave notice leaves without the lock.
    ReleaseAtNetwork release(client.state->state);
    if (auto left = forget_conversation(client.state->state, *client.client, channel); !left)
      log::warn(kWorkspacesTarget, "team: leaving a channel: " + left.error().to_string());
  }
  {
    std::lock_guard lock(client.state->lock);
    // Noted as done with the save that forgets the workspace, for the same leave asked again.
    const KeptOp op = keep_done_op(client.state->state, "leave", team, team);
    ReleaseAtNetwork release(client.state->state);
    if (auto left = forget_conversation(client.state->state, *client.client, team); !left) {
      drop_op(client.state->state, op.id);
      return left;
    }
  }
  std::lock_guard lock(client.state->lock);
  State& state = client.state->state;
  TeamState& t = state.teams;
  std::erase_if(t.pending, [&](const auto& p) { return p.second.team == team; });
  std::erase_if(t.jobs, [&](const JoinJob& j) { return j.team == team; });
  t.sent_own.erase(team);
  t.sent_roster.erase(team);
  t.log.logs.erase(team);
  return state.save();
}

}  // namespace zolt_client::inline messaging
