#pragma once
// Sending a chosen file: the preparation of the attachment layer with the messaging core's
// posting check and outbox store. The outbox's own sending sits above this layer and is handed in.

#include <expected>
#include <functional>
#include <string_view>

#include "zolt_client/attachments/prepare.hpp"
#include "zolt_client/attachments/transfer.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/records/message/message.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state_ops/outbox.hpp"

namespace zolt_client::rich_send {

// The outbox's send of one queued item, claimed when it was added: the sent message, Queued for a
// retryable failure, or the error.
using SendItem = std::function<std::expected<Message, Error>(const state::ClientHandle&, OutboxClaim claim,
                                                             std::string_view item_id,
                                                             const attachments::Progress& progress)>;

// Checks the file, seals it into the store, queues it in the outbox and sends it there.
[[nodiscard]] std::expected<Message, Error> send_file(const state::ClientHandle& session,
                                                      attachments::Outgoing out, const SendItem& send_item,
                                                      const attachments::Progress& progress);

}  // namespace zolt_client::rich_send
