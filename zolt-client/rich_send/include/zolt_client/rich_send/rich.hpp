#pragma once
// The rich sends under their module path: `rich::post_message`, `rich::send_text` and the rest
// name the functions of namespace zolt_client::rich_send.

#include "zolt_client/rich_send/later.hpp"
#include "zolt_client/rich_send/send_file.hpp"

namespace zolt_client::rich_send {}

namespace zolt_client {
namespace rich = rich_send;
}  // namespace zolt_client
