// `receipts_set`, `conv_receipts_set`, `message_save` and `message_unsave`: this account's receipt
// settings and saved messages, alike on all its devices (each change goes to the others as an
// own-device sync record, which leaves without the lock once the change is on disk).
#include <mutex>

#include "app/lib/commands.hpp"
#include "zolt_client/attachments/download.hpp"
#include "zolt_client/base/stamps.hpp"
#include "zolt_client/rich_send/direct.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state_ops/keeping.hpp"

namespace app {

namespace {

// Stamps the settings anew, drops the read marks where reads are now off, tells the other devices
// and saves. The own-device record leaves without the lock, the settings already held here.
Result<Null> settings_changed(Session& session, std::optional<std::string_view> conversation) {
  zolt_client::State& state = session.state->state;
  zolt_client::ReleaseAtNetwork release(state);
  auto& settings = state.rich.receipts.settings;
  // Past the held stamp when that lies ahead, so the other devices take the change.
  settings.updated = zolt_client::local_stamp(settings.updated, zolt_client::now_ms());
  zolt_client::forget_read_marks(state, conversation);
  zolt_client::rich::own_device_sync(state, *session.client, "receipts", settings.to_value(), conversation);
  if (auto saved = state.save(); !saved) return fail(std::move(saved.error()));
  return Null{};
}

}  // namespace

Result<Null> commands::receipts_set(const Call&, Session& session, ReceiptsSetArgs& args) {
  auto& settings = session.state->state.rich.receipts.settings;
  settings.delivered = args.delivered;
  settings.read = args.read;
  return settings_changed(session, std::nullopt);
}

Result<Null> commands::conv_receipts_set(const Call&, Session& session, ConvReceiptsSetArgs& args) {
  zolt_client::State& state = session.state->state;
  if (!state.conversations.contains(args.conversation)) return fail(zolt_client::Error::not_found());
  auto& overrides = state.rich.receipts.settings.conversations;
  if (!args.delivered && !args.read)
    overrides.erase(args.conversation);
  else
    overrides[args.conversation] = zolt_client::ConversationReceipts{args.delivered, args.read};
  return settings_changed(session, args.conversation);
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
  zolt_client::State& state = session.state->state;
  auto item = zolt_client::save_message(state, args.conversation, args.id);
  if (!item) return fail(std::move(item.error()));
  // Told to the other own devices without the lock, the copy already held here.
  zolt_client::ReleaseAtNetwork release(state);
  zolt_client::rich::own_device_sync(state, *session.client, "saved_add", item->to_value(),
                                     args.conversation);
  if (auto saved = state.save(); !saved) return fail(std::move(saved.error()));
  return Null{};
}

Result<Null> commands::message_unsave(const Call&, Session& session, MessageUnsaveArgs& args) {
  zolt_client::State& state = session.state->state;
  if (!zolt_client::unsave_message(state, args.id)) return Null{};
  // Told to the other own devices without the lock.
  zolt_client::ReleaseAtNetwork release(state);
  zolt_client::rich::own_device_sync(state, *session.client, "saved_del", nlohmann::json(args.id));
  if (auto saved = state.save(); !saved) return fail(std::move(saved.error()));
  return Null{};
}

}  // namespace app
