#pragma once
// The workspace layer's nested namespaces, also reached from zolt_client directly
// (`workspace::`, `team_people::`, `team_asks::`, `tree::`).

#include "zolt_client/team/log_exchange.hpp"
#include "zolt_client/team/recovery.hpp"
#include "zolt_client/team/sync_steps.hpp"

namespace zolt_client::team::workspace {}
namespace zolt_client::team::team_people {}
namespace zolt_client::team::team_asks {}
namespace zolt_client::team::tree {}
namespace zolt_client {
namespace workspace = team::workspace;
namespace team_people = team::team_people;
namespace team_asks = team::team_asks;
namespace tree = team::tree;
}  // namespace zolt_client
