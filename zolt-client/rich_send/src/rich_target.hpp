#pragma once
// The log target of the rich sends above posting.

#include "zolt_client/base/log.hpp"

namespace zolt_client::rich_send {

inline constexpr log::Target kRichTarget("rich_send");

}  // namespace zolt_client::rich_send
