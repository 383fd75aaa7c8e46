/*
 * Packs parts of the rich state and the workspace preferences into a bundle, and merges a bundle
 * back into a state. merge_into leaves `ws` alone, as it is given just the RichState, so a caller
 * has to apply that part itself.
 */
#include "zolt_client/records/rich/bundle_rich.hpp"

namespace zolt_client::inline records {

void BundleRich::serialize(std::string& out) const {
  jsonrec::serialize(*this, out);
}

BundleRich BundleRich::from_value(const nlohmann::json& v) {
  auto r = jsonrec::from_value<BundleRich>(v);
  return r ? std::move(*r) : BundleRich{};
}

BundleRich BundleRich::build(const RichState& state, const WorkspacePrefs& ws) {
  BundleRich b;
  b.saved = state.saved;
  b.settings = state.receipts.settings;
  // What the settings hold in `unread` stays out of the bundle.
  b.settings.unread.clear();
  b.profiles = state.profile.others;
  b.my_avatar = state.profile.mine;
  // Preferences with `updated` at 0 are not packed.
  if (ws.updated != 0) b.ws = ws;
  return b;
}

void BundleRich::merge_into(RichState& state) const {
  // An item the state already has under that id wins, since try_emplace leaves it as it is.
  for (const auto& [id, item] : saved) state.saved.try_emplace(id, item);
  // The settings are replaced whole, conversations included, and on equal stamps the state keeps
  // its own.
  if (settings.updated > state.receipts.settings.updated) state.receipts.settings = settings;
  for (const auto& [account, picture] : profiles) {
    auto it = state.profile.others.find(account);
    // Here equal stamps favour the bundle: a held picture with ts 5 gives way to another with ts
    // 5.
    if (it == state.profile.others.end() || it->second.ts <= picture.ts)
      state.profile.others[account] = picture;
  }
  if (my_avatar && (!state.profile.mine || state.profile.mine->ts <= my_avatar->ts))
    state.profile.mine = my_avatar;
}

}  // namespace zolt_client::inline records

// The record, compiled once here.
namespace zolt_client::inline records {
constexpr auto BundleRich::json_table() {
  using jsonrec::field;
  using B = BundleRich;
  return jsonrec::record<B>("BundleRich", field("saved", &B::saved).lenient(),
                            field("settings", &B::settings).lenient(),
                            field("profiles", &B::profiles).lenient(),
                            field("my_avatar", &B::my_avatar).lenient(), field("ws", &B::ws).lenient());
}
JSONREC_DEFINE_ENTRIES(BundleRich)
}  // namespace zolt_client::inline records
