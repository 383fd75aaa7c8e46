// `receipts_set`, `conv_receipts_set`, `message_save` and `message_unsave`: this account's receipt
// settings and saved messages, alike on all its devices (each change goes to the others as an
// own-device sync record, which leaves without the lock once the change is on disk).
#include "zolt_client/rich_send/keep.hpp"

#include <mutex>

#include "app/rich/commands.hpp"
#include "zolt_client/attachments/download.hpp"

namespace app {

Result<Null> commands::receipts_set(const Call&, Locked& locked, ReceiptsSetArgs& args) {
  if (auto done = zolt_client::rich_send::set_receipts(locked.state, *locked.session.client, args.delivered,
                                                       args.read);
      !done)
    return fail(std::move(done.error()));
  return Null{};
}

Result<Null> commands::conv_receipts_set(const Call&, Locked& locked, ConvReceiptsSetArgs& args) {
  if (auto done = zolt_client::rich_send::set_conversation_receipts(
          locked.state, *locked.session.client, args.conversation, args.delivered, args.read);
      !done)
    return fail(std::move(done.error()));
  return Null{};
}

Result<Null> commands::message_save(const Call&, Session& session, MessageSaveArgs& args) {
  bool has_file = false;
  {
    std::lock_guard lock(session.state->lock);
    const auto m = session.state->state.messages.find(args.conversation, args.id);
    if (!m) return fail(zolt_client::Error::not_found());
    has_file = m->att.has_value();
  }
  // The file is kept with the copy; fetched first, without the lock, when it is not here yet.
  if (has_file) {
    auto fetched = zolt_client::attachments::download(session, args.conversation, args.id,
                                                      [](std::uint64_t, std::uint64_t) {});
    if (!fetched) return fail(std::move(fetched.error()));
  }
  std::lock_guard lock(session.state->lock);
  if (auto done = zolt_client::rich_send::keep_saved(session.state->state, *session.client, args.conversation,
                                                     args.id);
      !done)
    return fail(std::move(done.error()));
  return Null{};
}

Result<Null> commands::message_unsave(const Call&, Locked& locked, MessageUnsaveArgs& args) {
  if (auto done = zolt_client::rich_send::drop_saved(locked.state, *locked.session.client, args.id); !done)
    return fail(std::move(done.error()));
  return Null{};
}

}  // namespace app
