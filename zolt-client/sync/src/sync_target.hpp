#pragma once
// The log target of the sync round and the steps it runs.

#include <string_view>

namespace zolt_client {

inline constexpr std::string_view kSyncTarget = "zolt_client::sync";

}  // namespace zolt_client
