#pragma once
// What this layer declares for the modules of other folders, under their module paths
// (`team::`, `later::` ...): the declarations stay in this folder's namespace.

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

namespace zolt_client::team_log {
using zolt_client::team::log_flows::append;
using zolt_client::team::log_flows::keep;
using zolt_client::team::log_flows::max_recovery_tries;
using zolt_client::team::log_flows::post_unsent;
using zolt_client::team::log_flows::receive;
using zolt_client::team::log_flows::recover_step;
using zolt_client::team::log_flows::recovery_conflict_retry_ms;
using zolt_client::team::log_flows::recovery_retry_ms;
using zolt_client::team::log_flows::request_log;
using zolt_client::team::log_flows::run_due_recoveries;
using zolt_client::team::log_flows::send_logs;
using zolt_client::team::log_flows::sync_step;
using zolt_client::team::log_flows::undo;
using zolt_client::team::log_flows::unsent;
}  // namespace zolt_client::team_log
