#include "zolt_client/state/bundle_export.hpp"

#include "zolt_client/records/rich/bundle_rich.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client::link {

Bundle export_bundle(const State& state, std::size_t messages) {
  Bundle bundle;
  bundle.contacts = state.contacts;
  bundle.conversations = state.conversations;
  for (const auto& [id, list] : state.messages) {
    const std::size_t from = list.size() > messages ? list.size() - messages : 0;
    bundle.messages[id].assign(list.begin() + static_cast<std::ptrdiff_t>(from), list.end());
  }
  bundle.rich = BundleRich::build(state.rich, state.ws.prefs);
  const LaterState& later = state.teams.later;
  if (!later.reminders.empty() || !later.scheduled.empty()) bundle.later = later;
  return bundle;
}

}  // namespace zolt_client::link
