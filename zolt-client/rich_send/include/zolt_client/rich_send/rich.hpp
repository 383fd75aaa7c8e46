#pragma once
// The rich sends under their module path: `rich::post_message`, `rich::send_text` and the rest
// name the functions of namespace zolt_client::rich_send. What the folder declares for the
// later list (`later::announce`) and the attachments (`attachments::send_file`) keeps those
// names through the using-declarations below.

#include "zolt_client/rich_send/later.hpp"
#include "zolt_client/rich_send/send_file.hpp"

namespace zolt_client::rich_send {}

namespace zolt_client {
namespace rich = rich_send;
}  // namespace zolt_client

namespace zolt_client::inline records::later {
using zolt_client::rich_send::announce;
}  // namespace zolt_client::inline records::later

namespace zolt_client::attachments {
using zolt_client::rich_send::send_file;
using zolt_client::rich_send::SendItem;
}  // namespace zolt_client::attachments
