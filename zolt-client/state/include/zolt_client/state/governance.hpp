#pragma once
// Which workspace's rules govern a conversation. Plain queries over the client state.

#include <string>
#include <string_view>

#include "zolt_client/records/team/log_store.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client::inline state {

// A workspace owner or admin, or one of the registered channel's own admins.
bool is_channel_admin(const LogState& rules, std::string_view channel, const std::string& account);
// Everyone may post in a channel the log does not register or whose posting is everyone;
// otherwise only the channel's admins (workspace owners and admins included).
bool may_post(const LogState& rules, std::string_view channel, const std::string& account);

// The state of a workspace whose log holds at least one chained record, else nullptr.
const LogState* state_of(const State& state, std::string_view team);

struct Governed {
  enum class Kind : std::uint8_t {
    none,       // no governed workspace
    workspace,  // the workspace's own group; `team` is the conversation id
    channel,    // a channel the workspace's log registers; `channel` is the conversation id
  };
  Kind kind = Kind::none;
  std::string team;
  std::string channel;

  friend bool operator==(const Governed&, const Governed&) = default;
};

// A stored conversation of kind team with a governed log under its own id, or a conversation
// whose `team` names a governed workspace that registers it among its channels.
Governed team_of_conversation(const State& state, std::string_view conversation);

}  // namespace zolt_client::inline state
