/*
 * Applies bookmark and profile picture changes received from a sender to the local state. Each
 * change carries its author's time, and an older one never replaces a newer one, so arrival order
 * matters little. Changes stamped too far ahead of this clock are dropped. Nothing is saved here;
 * the returned events tell which conversation or account changed.
 */
#include "zolt_client/state_ops/shared_lists.hpp"

#include <algorithm>

#include "zolt_client/base/stamps.hpp"
#include "zolt_client/records/rich/bookmarks.hpp"
#include "zolt_client/records/rich/profile.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state_ops/posting.hpp"
#include "zolt_proto/encoding.hpp"

namespace zolt_client::inline state_ops {

std::vector<ClientEvent> apply_bookmarks(const Received& in, const std::vector<nlohmann::json>& items) {
  const auto& [state, conversation, device, account] = in;
  if (items.size() > Bookmark::max_payload_items) return {};
  if (!state.conversations.contains(std::string(conversation))) return {};
  if (!sender_may_post(state, conversation, account)) return {};
  const std::uint64_t now = now_ms();
  auto& list = state.teams.find.bookmarks[std::string(conversation)];
  std::size_t present =
      static_cast<std::size_t>(std::ranges::count_if(list, [](const auto& e) { return e.second.on; }));
  bool changed = false;
  for (const auto& item : items) {
    auto read = Bookmark::from_value(item);
    if (!read || !read->is_valid()) continue;
    Bookmark b = std::move(*read);
    // `ts` as its author wrote it (base/stamps.hpp), so every member keeps the same winner.
    if (!stamp_in_reach(b.ts, now)) continue;
    b.by = account;  // the change is the sender's, whoever the item names
    auto it = list.find(b.id);
    if (it != list.end()) {
      // An equal time loses here, so receiving the same item twice changes nothing.
      if (it->second.ts >= b.ts) continue;
      // Swaps the old item's share of the count for the new one's, keeping the limit check right
      // for later items in the same payload.
      present = present - (it->second.on ? 1 : 0) + (b.on ? 1 : 0);
      it->second = std::move(b);
    } else {
      // Only new active items are refused at the limit. One that is switched off is still stored,
      // so that an older active version arriving later loses to it.
      if (b.on && present >= Bookmark::max_active) continue;
      if (b.on) ++present;
      // Copied first, because b is moved from in the same call.
      std::string id = b.id;
      list.emplace(std::move(id), std::move(b));
    }
    changed = true;
  }
  if (!changed) return {};
  return {ClientEvent{ClientEvent::Bookmarks{std::string(conversation)}}};
}

std::vector<ClientEvent> apply_profile(const Received& in, const std::optional<std::string>& avatar,
                                       std::uint64_t ts) {
  const auto& [state, conversation, device, account] = in;
  // `ts` as the sender wrote it (base/stamps.hpp), dropped when too far ahead.
  if (!stamp_in_reach(ts, now_ms())) return {};
  if (avatar) {
    // Decoded only to check size and type; the encoded text is what gets stored.
    auto bytes = zolt_proto::b64_decode(*avatar);
    if (!bytes || bytes->size() > Avatar::max_bytes || !is_picture_file(*bytes)) return {};
  }
  auto& profile = state.rich.profile;
  if (account == state.my_user_id()) {
    // The removal time is compared too, so a picture set before the removal cannot come back. An
    // equal time applies, unlike for bookmarks.
    if ((profile.mine && ts < profile.mine->ts) || ts < profile.removed_at) return {};
    if (avatar) {
      profile.mine = Avatar{*avatar, ts};
      profile.removed_at = 0;
    } else {
      profile.mine.reset();
      profile.removed_at = ts;
    }
  } else {
    auto it = profile.others.find(account);
    if (it != profile.others.end() && it->second.ts > ts) return {};
    if (avatar)
      profile.others.insert_or_assign(account, Avatar{*avatar, ts});
    else if (it != profile.others.end())
      profile.others.erase(it);
  }
  return {ClientEvent{ClientEvent::Profile{account}}};
}

}  // namespace zolt_client::inline state_ops
