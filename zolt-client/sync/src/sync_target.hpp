#pragma once
// The log target of the sync round and the steps it runs.

#include "zolt_client/base/log.hpp"

namespace zolt_client::inline sync {

inline constexpr log::Target kSyncTarget("sync");

}  // namespace zolt_client::inline sync
