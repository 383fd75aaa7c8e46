#pragma once
// What this layer declares for the modules of other folders, under their module paths
// (`team::`, `later::` ...): the declarations stay in this folder's namespace.

#include "zolt_client/state_ops/checks.hpp"
#include "zolt_client/state_ops/shared_lists.hpp"
#include "zolt_client/state_ops/unicode.hpp"

namespace zolt_client::inline base::text {
using zolt_client::state_ops::is_word_char;
using zolt_client::state_ops::to_lower_full;
}  // namespace zolt_client::inline base::text

namespace zolt_client::inline records::later {
using zolt_client::state_ops::check_time;
using zolt_client::state_ops::kMaxAheadMs;
using zolt_client::state_ops::valid_text;
}  // namespace zolt_client::inline records::later

namespace zolt_client::inline messaging::findings {
using zolt_client::state_ops::apply_bookmarks;
}  // namespace zolt_client::inline messaging::findings
