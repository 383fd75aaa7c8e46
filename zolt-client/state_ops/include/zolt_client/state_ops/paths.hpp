#pragma once
// What this layer declares for the modules of other folders, under their module paths
// (`team::`, `later::` ...): the declarations stay in this folder's namespace.

#include "zolt_client/state_ops/changes.hpp"
#include "zolt_client/state_ops/checks.hpp"
#include "zolt_client/state_ops/keeping.hpp"
#include "zolt_client/state_ops/outbox.hpp"
#include "zolt_client/state_ops/shared_lists.hpp"
#include "zolt_client/state_ops/unicode.hpp"

namespace zolt_client::inline records::later {
using zolt_client::state_ops::check_time;
using zolt_client::state_ops::kMaxAheadMs;
using zolt_client::state_ops::valid_text;
}  // namespace zolt_client::inline records::later

namespace zolt_client::inline messaging::findings {
using zolt_client::state_ops::apply_bookmarks;
}  // namespace zolt_client::inline messaging::findings

namespace zolt_client::team {
using zolt_client::state_ops::channel_row_before;
using zolt_client::state_ops::is_responding_device;
}  // namespace zolt_client::team

namespace zolt_client::team_log {
using zolt_client::state_ops::push_audit;
using zolt_client::state_ops::report_unauthorised;
}  // namespace zolt_client::team_log

namespace zolt_client::attachments {
using zolt_client::state_ops::blob_ttl;
}  // namespace zolt_client::attachments
