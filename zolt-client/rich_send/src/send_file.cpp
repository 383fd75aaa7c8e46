#include "zolt_client/rich_send/send_file.hpp"

#include <optional>

#include "zolt_client/state_ops/outbox.hpp"
#include "zolt_client/state_ops/posting.hpp"

namespace zolt_client::rich_send {

std::expected<Message, Error> send_file(const state::ClientHandle& session, attachments::Outgoing out,
                                        const SendItem& send_item, const attachments::Progress& progress) {
  attachments::OutboxSteps steps;
  // The new item is claimed as it is added, under the same lock: the outbox's worker, which sends
  // every due item it finds unclaimed, cannot take it before this send does.
  std::optional<OutboxClaim> claim;
  steps.check_can_post = [](const State& state, std::string_view conversation) {
    return zolt_client::check_can_post(state, conversation);
  };
  steps.add_upload = [&claim](State& state, std::string id, std::string conversation,
                              std::optional<std::string> reply_to, PendingUpload upload) {
    OutboxClaim taken(state.device_id, id);
    auto added = outbox_add_upload(state, std::move(id), std::move(conversation), std::move(reply_to),
                                   std::move(upload));
    if (added) claim.emplace(std::move(taken));
    return added;
  };
  steps.send_item = [&](const state::ClientHandle& handle, std::string id, const attachments::Progress& p) {
    if (!claim) return std::expected<Message, Error>(std::unexpected(Error::not_found()));
    OutboxClaim held = std::move(*claim);
    claim.reset();
    return send_item(handle, std::move(held), id, p);
  };
  return attachments::prepare_upload(session, std::move(out), steps, progress);
}

}  // namespace zolt_client::rich_send
