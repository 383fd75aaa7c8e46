#pragma once
// The small lookups that the workspace operations, the channel jobs and the message handling
// share: whether a conversation is a workspace group this account is in, whether a workspace
// accepts a channel, and which workspace with roles governs a channel. A workspace without a
// log (made before roles) is treated as unrestricted. None of them changes the state.

#include <expected>
#include <string>
#include <string_view>

#include "zolt_client/base/error.hpp"
#include "zolt_client/records/message/conversation.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::team {

// The workspace group's record: "not found" when it is not stored, "that conversation is not a
// workspace" when it is not of kind team, "you are no longer in this workspace" when this
// account left it; checked in that order.
[[nodiscard]] std::expected<ConversationInfo, Error> require_member(const State& state,
                                                                    std::string_view team);

// A stored, active conversation of kind team.
bool is_team_group(const State& state, std::string_view conversation);

// False only when the workspace has an established log that does not register the channel.
bool has_channel(const State& state, std::string_view team, std::string_view channel);

// The governed workspace that registers a stored channel: "not found" when the channel is not
// stored, "that is not a channel of a workspace with roles" otherwise unless its `team` names an
// active workspace group with an established log whose channels hold it. The caller holds the
// client-state lock.
[[nodiscard]] std::expected<std::string, Error> workspace_channel(const State& state,
                                                                  std::string_view channel);
// The same, taking the client-state lock for the lookup only.
[[nodiscard]] std::expected<std::string, Error> workspace_channel(const state::ClientHandle& client,
                                                                  std::string_view channel);

}  // namespace zolt_client::team
