#pragma once
// The Unicode case and character rules of the base layer, under this layer's names too.

#include "zolt_client/base/unicode.hpp"

namespace zolt_client::inline state_ops {
using zolt_client::base::text::is_word_char;
using zolt_client::base::text::to_lower_full;
}  // namespace zolt_client::inline state_ops

// Last, so that the module paths see every declaration above.
#include "zolt_client/state_ops/paths.hpp"
