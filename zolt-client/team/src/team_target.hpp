#pragma once
// The log targets of the workspace layer: its own lines, and those about the workspace log.

#include "zolt_client/base/log.hpp"

namespace zolt_client::team {

inline constexpr log::Target kTeamTarget("team");
inline constexpr log::Target kTeamLogTarget("team_log");

// Why a post into a workspace group waits for a later round: another sender's change is at work.
inline constexpr std::string_view kGroupBusy = "another change of the workspace is being sent; sent later";

}  // namespace zolt_client::team
