/*
 * Carries the rich state inside a bundle: `build` copies it out of a state, and `merge_into` folds
 * it into another without overwriting newer data. The merge leaves `ws` alone.
 */
#include "zolt_client/rich/bundle_rich.hpp"

namespace zolt_client {

void BundleRich::serialize(std::string& out) const { jsonrec::serialize(*this, out); }

BundleRich BundleRich::from_value(const nlohmann::json& v) {
    auto r = jsonrec::from_value<BundleRich>(v);
    // A value that cannot be read counts as an empty bundle, not as an error.
    if (!r) return BundleRich{};
    // Only an object or an array can hold preferences; anything else is none.
    if (r->ws && !r->ws->is_object() && !r->ws->is_array()) r->ws.reset();
    return std::move(*r);
}

BundleRich BundleRich::build(const RichState& state, std::optional<nlohmann::json> ws) {
    BundleRich b;
    b.saved = state.saved;
    b.settings = state.receipts.settings;
    // Unread marks stay out of the bundle.
    b.settings.unread.clear();
    b.profiles = state.profile.others;
    b.my_avatar = state.profile.mine;
    b.ws = std::move(ws);
    return b;
}

void BundleRich::merge_into(RichState& state) const {
    // An id already present keeps the state's own item.
    for (const auto& [id, item] : saved) state.saved.try_emplace(id, item);
    // Settings need a strictly later time to win, while pictures below also win on a tie.
    if (settings.updated > state.receipts.settings.updated) state.receipts.settings = settings;
    for (const auto& [account, picture] : profiles) {
        auto it = state.profile.others.find(account);
        if (it == state.profile.others.end() || it->second.ts <= picture.ts) state.profile.others[account] = picture;
    }
    if (my_avatar && (!state.profile.mine || state.profile.mine->ts <= my_avatar->ts)) state.profile.mine = my_avatar;
}

}  // namespace zolt_client
