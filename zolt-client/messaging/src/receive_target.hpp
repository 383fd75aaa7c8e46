#pragma once
// The log target of the receiving side: processing and dispatching group messages.

#include "zolt_client/base/log.hpp"

namespace zolt_client::inline messaging {

inline constexpr log::Target kReceiveTarget("messaging");

}  // namespace zolt_client::inline messaging
