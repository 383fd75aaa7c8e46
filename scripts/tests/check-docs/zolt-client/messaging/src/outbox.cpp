/*
 * Sends a text in two steps: keep_typed makes a Kept, which send_typed then delivers.
 */
#include "zolt_client/rich_send/text.hpp"

namespace zolt_client::messaging::outbox {

std::expected<Message, Error> send_text(ClientHandle& handle, std::string text) {
  auto kept = rich_send::keep_typed(handle, text);
  return rich_send::send_typed(handle, kept);
}

}  // namespace zolt_client::messaging::outbox
