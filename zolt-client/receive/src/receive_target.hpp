#pragma once
// The log target of the receiving side: processing and dispatching group messages.

#include <string_view>

namespace zolt_client {

inline constexpr std::string_view kReceiveTarget = "zolt_client::receive";

}  // namespace zolt_client
