#pragma once
// What this layer declares for the modules of other folders, under their module paths
// (`team::`, `later::` ...): the declarations stay in this folder's namespace.

#include "zolt_client/state/client.hpp"
#include "zolt_client/state/governance.hpp"
#include "zolt_client/state/home_keys.hpp"

namespace zolt_client::net {
using zolt_client::state::ClientHandle;
using zolt_client::state::fetch_home_keys;
using zolt_client::state::reason_phrase;
}  // namespace zolt_client::net

namespace zolt_client::team {
using zolt_client::state::Governed;
using zolt_client::state::team_of_conversation;
}  // namespace zolt_client::team

namespace zolt_client::team_log {
using zolt_client::state::state_of;
}  // namespace zolt_client::team_log
