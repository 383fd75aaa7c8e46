#include "zolt_client/team/conversations.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

#include "zolt_client/base/log.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/governance.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state_ops/posting.hpp"
#include "zolt_client/team/channel_jobs.hpp"
#include "zolt_client/team/conversation_members.hpp"
#include "zolt_client/team/directory.hpp"
#include "zolt_client/team/log_exchange.hpp"
#include "zolt_client/team/lookups.hpp"
#include "zolt_client/team/meta.hpp"
#include "zolt_client/team/operations.hpp"
#include "zolt_client/team/view.hpp"
#include "zolt_client/team_log/rules.hpp"
#include "zolt_client/team_log/workspace.hpp"

namespace zolt_client::team {

namespace {

constexpr log::Target kChangesTarget("team");

template <class T>
Op change_op(T value) {
  Op op;
  op.value = std::move(value);
  return op;
}

// A workspace's own name and topic are its log's: every member's device puts the log's back over
// a change that only travels as details, and reports one from someone who is no admin. So the
// change is judged here by that same rule and goes into the log first.
std::expected<void, Error> into_workspace_log(State& state, const net::Client& api,
                                              const std::string& conversation, const ConvDetails& change) {
  const Governed governed = team_of_conversation(state, conversation);
  if (governed.kind != Governed::Kind::workspace) return {};
  const LogState* rules = state::state_of(state, governed.team);
  if (!rules) return {};
  if (auto ok = team_log::ensure_allowed(team_log::is_admin(*rules, state.my_user_id()),
                                         "not allowed: renaming the workspace (admins only)");
      !ok)
    return ok;
  return authorize_and_append(state, api, governed.team,
                              change_op(Op::Set{change.title, change.topic, std::nullopt}));
}

// The title and topic stored now, when the conversation is still here.
void put_back(State& state, const std::string& conversation, const std::string& title,
              const std::string& topic) {
  if (auto c = state.conversations.find(conversation); c != state.conversations.end()) {
    c->second.title = title;
    c->second.topic = topic;
  }
}

}  // namespace

std::expected<void, Error> set_details(State& state, const net::Client& api, const std::string& conversation,
                                       const ConvDetails& change) {
  // The log's record and the details leave without the lock, in the conversation's turn.
  ReleaseAtNetwork release(state);
  ConversationTurn turn(state, conversation);
  turn.wait();
  if (auto can = check_can_post(state, conversation); !can) return can;
  auto c = state.conversations.find(conversation);
  if (c == state.conversations.end()) return std::unexpected(Error::not_found());
  const std::string title = c->second.title, topic = c->second.topic;
  if (auto logged = into_workspace_log(state, api, conversation, change); !logged) return logged;
  // Looked up again: the log's post let others in.
  c = state.conversations.find(conversation);
  if (c == state.conversations.end()) return std::unexpected(Error::not_found());
  // A log record imposes the new name at once: the details judge the change against the name as
  // it was, so the line says what changed, and the log's name is imposed again afterwards.
  const std::string logged_title = c->second.title, logged_topic = c->second.topic;
  c->second.title = title;
  c->second.topic = topic;
  auto set = team::workspace_mode::set_meta_field(state, api, conversation, change);
  if (!set) {
    put_back(state, conversation, logged_title, logged_topic);
    return set;
  }
  return {};
}

std::expected<void, Error> remove_from_conversation(State& state, const net::Client& api,
                                                    const std::string& conversation,
                                                    const std::vector<std::string>& accounts,
                                                    std::optional<std::string>* waiting) {
  // The commit leaves without the lock, in the conversation's turn: kept on disk before it goes.
  ReleaseAtNetwork release(state);
  ConversationTurn turn(state, conversation);
  turn.wait();
  const Governed governed = team_of_conversation(state, conversation);
  if (governed.kind != Governed::Kind::none)
    if (const LogState* rules = state::state_of(state, governed.team)) {
      if (auto ok =
              team_log::ensure_allowed(is_channel_admin(*rules, conversation, state.my_user_id()),
                                       "only channel or workspace admins remove people from this channel");
          !ok)
        return ok;
      if (governed.kind == Governed::Kind::workspace)
        return std::unexpected(Error::invalid("use team_remove for a workspace"));
    }
  if (auto removed = team::workspace_mode::remove_members(state, api, conversation, accounts, waiting);
      !removed)
    return removed;
  if (waiting && *waiting) return {};
  // Audited: the people who really left, as the merged commit took them out.
  audit_merged(state);
  return state.save();
}

std::expected<void, Error> ask_to_join_channel(State& state, const net::Client& api, const std::string& team,
                                               const std::string& channel) {
  // The ask leaves without the lock, in the workspace group's turn.
  ReleaseAtNetwork release(state);
  ConversationTurn turn(state, team);
  turn.wait();
  auto w = require_member(state, team);
  if (!w) return std::unexpected(std::move(w.error()));
  if (auto c = state.conversations.find(channel); c != state.conversations.end() && c->second.active)
    return {};
  if (my_role(state, team) == TeamRole::guest)
    return std::unexpected(Error::invalid("guests join channels only when someone adds them"));
  const auto not_public = [] {
    return std::unexpected(Error::invalid("that is not a public channel of this workspace"));
  };
  const auto is_private = [] {
    return std::unexpected(Error::invalid("that channel is private: a member has to add you"));
  };
  const auto is_archived = [] { return std::unexpected(Error::invalid("that channel is archived")); };
  auto entry = w->team_dir.find(channel);
  if (entry == w->team_dir.end()) return not_public();
  if (const LogState* st = state::state_of(state, team)) {
    auto rules = st->channels.find(channel);
    if (rules == st->channels.end()) return not_public();
    if (!rules->second.public_) return is_private();
    if (rules->second.archived) return is_archived();
  }
  if (!entry->second.public_) return is_private();
  if (entry->second.archived) return is_archived();

  const std::uint64_t now = now_ms();
  payload::TeamJoin ask;
  ask.channel = channel;
  ask.ts = now;
  const auto bytes = Payload{std::move(ask)}.serialize();
  auto group = load_group(state, team);
  if (!group) return std::unexpected(std::move(group.error()));
  if (auto sent = post_to_conversation(state, api, **group, bytes); !sent) return sent;
  state.teams.pending.insert_or_assign(channel, Pending{team, now});
  return state.save();
}

std::expected<void, Error> set_channel_public(const state::ClientHandle& client, const std::string& channel,
                                              bool public_) {
  auto team = workspace_channel(client, channel);
  if (!team) return std::unexpected(std::move(team.error()));
  if (auto done = authorize_and_append(
          client, *team, change_op(Op::Channel{channel, false, public_, std::nullopt, std::nullopt}));
      !done)
    return done;
  ConvDetails change;
  change.public_ = public_;
  // The log's record carries the flag to every member's device: details that could not go now
  // fail nothing. The directory leaves after them, in the same turn, without the lock.
  return team::workspace_mode::send_meta_change(
      client, channel, change,
      [](const Error& e) { log::warn(kChangesTarget, "team: a channel's details: " + e.to_string()); },
      [&](State& state) {
        if (auto told = announce_directory(state, *client.client, *team, {}, {}); !told)
          log::warn(kChangesTarget, "team directory: " + told.error().to_string());
      });
}

std::expected<void, Error> set_archived(const state::ClientHandle& client, const std::string& conversation,
                                        bool archived) {
  // Not a channel of a workspace with roles: handled as any other conversation.
  std::optional<bool> before;  // the channel's flag before its log record imposed the new one
  if (auto team = workspace_channel(client, conversation)) {
    std::lock_guard lock(client.state->lock);
    State& state = client.state->state;
    // The log's record leaves without the lock.
    ReleaseAtNetwork release(state);
    if (auto c = state.conversations.find(conversation); c != state.conversations.end())
      before = c->second.archived;
    const LogState* held = state::state_of(state, *team);
    const LogState none;
    const bool admin = is_channel_admin(held ? *held : none, conversation, state.my_user_id());
    if (auto ok =
            team_log::ensure_allowed(admin, "only channel or workspace admins may archive this channel");
        !ok)
      return ok;
    if (auto made = team::log_flows::append(
            state, *client.client, *team,
            change_op(Op::Channel{conversation, false, std::nullopt, archived, std::nullopt}));
        !made)
      return std::unexpected(std::move(made.error()));
  }
  std::lock_guard lock(client.state->lock);
  State& state = client.state->state;
  // The details leave without the lock. Not in the conversation's turn: the flag holds at once,
  // and a send already under way (a file still uploading) is refused by it.
  ReleaseAtNetwork release(state);
  ConvDetails change;
  change.archived = archived;
  const auto put = [&](bool flag) {
    if (auto c = state.conversations.find(conversation); c != state.conversations.end())
      c->second.archived = flag;
  };
  // The details judge the change against the flag as it was, so the line says what changed; the
  // log's value is imposed again whatever happens to the details.
  if (before) put(*before);
  auto set = team::workspace_mode::set_meta_field(state, *client.client, conversation, change);
  if (!set && before) put(archived);
  return set;
}

}  // namespace zolt_client::team
