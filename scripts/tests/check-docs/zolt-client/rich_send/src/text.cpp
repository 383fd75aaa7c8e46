// The steps of a typed text's send, which the outbox's send_text takes in turn.
namespace zolt_client::rich_send {

Kept keep_typed(ClientHandle& handle, std::string text) {
  return Kept{outbox::send_text_limit(text)};
}

std::expected<Message, Error> send_typed(ClientHandle& handle, const Kept& kept) {
  return sealed::deliver(handle.client(), sealed::prepare(kept));
}

}  // namespace zolt_client::rich_send
