/*
 * Answers questions about workspaces and their channels from the stored conversations and the
 * workspace's log state, changing neither. The lookups that can fail return an error telling an
 * unknown id from one of the wrong kind. Those taking a `State` do no locking of their own.
 */
#include "zolt_client/team/lookups.hpp"

#include <mutex>

#include "zolt_client/state/client.hpp"
#include "zolt_client/state/governance.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client::team {

namespace {
const ConversationInfo* stored(const State& state, std::string_view id) {
  auto it = state.conversations.find(std::string(id));
  return it == state.conversations.end() ? nullptr : &it->second;
}
}  // namespace

std::expected<ConversationInfo, Error> require_member(const State& state, std::string_view team) {
  const ConversationInfo* c = stored(state, team);
  if (!c) return std::unexpected(Error::not_found());
  if (c->kind != ConvKind::team)
    return std::unexpected(Error::invalid("that conversation is not a workspace"));
  if (!c->active) return std::unexpected(Error::invalid("you are no longer in this workspace"));
  // Handed out as a copy, so later changes to the stored conversation do not reach the caller.
  return *c;
}

bool is_team_group(const State& state, std::string_view conversation) {
  const ConversationInfo* c = stored(state, conversation);
  return c && c->active && c->kind == ConvKind::team;
}

bool has_channel(const State& state, std::string_view team, std::string_view channel) {
  const LogState* st = state::state_of(state, team);
  // With no log state the answer is true, since nothing shows the channel is absent;
  // `workspace_channel` instead demands a state that lists it.
  return !st || st->channels.contains(std::string(channel));
}

std::expected<std::string, Error> workspace_channel(const State& state, std::string_view channel) {
  const ConversationInfo* c = stored(state, channel);
  if (!c) return std::unexpected(Error::not_found());
  // The channel's own link to a workspace is not enough: that workspace must be active and its log
  // must list the channel.
  if (c->team && is_team_group(state, *c->team))
    if (const LogState* st = state::state_of(state, *c->team); st && st->channels.contains(c->id))
      return *c->team;
  return std::unexpected(Error::invalid("that is not a channel of a workspace with roles"));
}

std::expected<std::string, Error> workspace_channel(const state::ClientHandle& client,
                                                    std::string_view channel) {
  // Held through the whole lookup; the id returned is a copy and outlives the lock.
  std::lock_guard lock(client.state->lock);
  return workspace_channel(client.state->state, channel);
}

}  // namespace zolt_client::team
