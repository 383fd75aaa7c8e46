#include "zolt_client/rich_send/send_file.hpp"

#include "zolt_client/state_ops/outbox.hpp"
#include "zolt_client/state_ops/posting.hpp"

namespace zolt_client::rich_send {

std::expected<Message, Error> send_file(const state::ClientHandle& session, attachments::Outgoing out,
                                        const SendItem& send_item, const attachments::Progress& progress) {
  attachments::OutboxSteps steps;
  steps.check_can_post = [](const State& state, std::string_view conversation) {
    return zolt_client::check_can_post(state, conversation);
  };
  steps.add_upload = [](State& state, std::string id, std::string conversation,
                        std::optional<std::string> reply_to, PendingUpload upload) {
    return outbox_add_upload(state, std::move(id), std::move(conversation), std::move(reply_to),
                             std::move(upload));
  };
  steps.send_item = [&](const state::ClientHandle& handle, std::string id, const attachments::Progress& p) {
    return send_item(handle, id, p);
  };
  return attachments::prepare_upload(session, std::move(out), steps, progress);
}

}  // namespace zolt_client::rich_send
