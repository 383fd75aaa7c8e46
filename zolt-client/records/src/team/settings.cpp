#include "zolt_client/team_records/settings.hpp"

// The record, compiled once here.
namespace zolt_client {
JSONREC_DEFINE(TeamSettings)
}  // namespace zolt_client
