#pragma once
// The log targets of the workspace layer: its own lines, and those about the workspace log.

#include "zolt_client/base/log.hpp"

namespace zolt_client::team {

inline constexpr log::Target kTeamTarget("team");
inline constexpr log::Target kTeamLogTarget("team_log");

}  // namespace zolt_client::team
