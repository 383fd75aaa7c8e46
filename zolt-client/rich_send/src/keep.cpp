#include "zolt_client/rich_send/keep.hpp"

#include "zolt_client/attachments/checks.hpp"
#include "zolt_client/attachments/store.hpp"
#include "zolt_client/base/stamps.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/rich_send/direct.hpp"
#include "zolt_client/rich_send/rules.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state_ops/changes.hpp"
#include "zolt_client/state_ops/keeping.hpp"
#include "zolt_client/state_ops/posting.hpp"
#include "zolt_proto/encoding.hpp"

namespace zolt_client::rich_send {
namespace {

// Stamps the settings anew, drops the read marks where reads are now off, tells the other devices
// and saves. The own-device record leaves without the lock, the settings already held here.
std::expected<void, Error> receipts_changed(State& state, const net::Client& api,
                                            std::optional<std::string_view> conversation) {
  ReleaseAtNetwork release(state);
  auto& settings = state.rich.receipts.settings;
  // Past the held stamp when that lies ahead, so the other devices take the change.
  settings.updated = local_stamp(settings.updated, now_ms());
  forget_read_marks(state, conversation);
  own_device_sync(state, api, "receipts", settings.to_value(), conversation);
  return state.save();
}

}  // namespace

std::expected<void, Error> set_receipts(State& state, const net::Client& api, bool delivered, bool read) {
  auto& settings = state.rich.receipts.settings;
  settings.delivered = delivered;
  settings.read = read;
  return receipts_changed(state, api, std::nullopt);
}

std::expected<void, Error> set_conversation_receipts(State& state, const net::Client& api,
                                                     const std::string& conversation,
                                                     std::optional<bool> delivered,
                                                     std::optional<bool> read) {
  if (!state.conversations.contains(conversation)) return std::unexpected(Error::not_found());
  auto& overrides = state.rich.receipts.settings.conversations;
  if (!delivered && !read)
    overrides.erase(conversation);
  else
    overrides[conversation] = ConversationReceipts{delivered, read};
  return receipts_changed(state, api, conversation);
}

std::expected<void, Error> keep_saved(State& state, const net::Client& api, const std::string& conversation,
                                      const std::string& id) {
  auto item = save_message(state, conversation, id);
  if (!item) return std::unexpected(std::move(item.error()));
  // Told to the other own devices without the lock, the copy already held here.
  ReleaseAtNetwork release(state);
  own_device_sync(state, api, "saved_add", item->to_value(), conversation);
  return state.save();
}

std::expected<void, Error> drop_saved(State& state, const net::Client& api, const std::string& id) {
  if (!unsave_message(state, id)) return {};
  // Told to the other own devices without the lock.
  ReleaseAtNetwork release(state);
  own_device_sync(state, api, "saved_del", nlohmann::json(id));
  return state.save();
}

std::expected<void, Error> set_own_picture(State& state, const std::optional<crypto::Bytes>& picture) {
  if (picture && (picture->size() > Avatar::max_bytes || !attachments::sniff_image(*picture)))
    return std::unexpected(Error::invalid("picture must be a JPEG, PNG or WebP under 48 KiB"));
  auto& profile = state.rich.profile;
  const std::uint64_t now = now_ms();
  if (picture) {
    profile.mine = Avatar{zolt_proto::b64_encode(*picture), now};
    profile.removed_at = 0;
  } else {
    profile.mine.reset();
    profile.removed_at = now;
  }
  profile.from_home.reset();
  return state.save();
}

std::optional<std::string> take_home_picture(State& state) {
  auto taken = std::exchange(state.rich.profile.from_home, std::nullopt);
  if (!taken) return std::nullopt;
  // Handed over once, also when the save fails.
  (void)state.save();
  return taken;
}

std::expected<void, Error> react(State& state, const net::Client& api, const std::string& conversation,
                                 const std::string& id, const std::optional<std::string>& emoji) {
  // The reaction is kept here first; its payload leaves without the lock, in the conversation's
  // turn (never into a group whose commit is still at the server).
  ReleaseAtNetwork release(state);
  ConversationTurn turn(state, conversation);
  turn.wait();
  if (emoji && !valid_reaction(*emoji)) return std::unexpected(Error::invalid("not an emoji"));
  if (auto ok = check_can_post(state, conversation); !ok) return ok;
  const auto m = state.messages.find(conversation, id);
  if (!m || m->system) return std::unexpected(Error::not_found());
  const std::uint64_t ts = now_ms();
  apply_reaction(state, conversation, id, state.my_user_id(), emoji, ts);
  auto group = load_group(state, conversation);
  if (!group) return std::unexpected(std::move(group.error()));
  const crypto::Bytes bytes = Payload{payload::Reaction{1, id, emoji, ts}}.serialize();
  if (auto posted = post_to_conversation(state, api, **group, bytes); !posted) return posted;
  return state.save();
}

std::expected<void, Error> delete_local(State& state, const std::string& conversation,
                                        const std::string& id) {
  std::optional<std::string> file;
  if (const auto first = state.messages.find(conversation, id); first && first->att) file = first->att->id;
  state.messages.remove(conversation, id);
  if (file && !attachments::attachment_in_use(state, *file))
    attachments::delete_attachment_file(state, *file);
  return state.save();
}

}  // namespace zolt_client::rich_send
