#pragma once
// The rich sends under their module path: `rich::post_message`, `rich::send_text` and the rest
// name the functions of namespace zolt_client::rich_send.

#include "zolt_client/rich_send/later.hpp"

namespace zolt_client::rich_send {}

namespace zolt_client {
namespace rich = rich_send;
}  // namespace zolt_client

namespace zolt_client::inline records::later {
using zolt_client::rich_send::announce;
}  // namespace zolt_client::inline records::later
