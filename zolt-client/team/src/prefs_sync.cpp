/*
 * Sends preferences to the account's other devices: the workspace prefs as they stand, or one
 * conversation's after storing them here.
 */
#include "zolt_client/team/prefs_sync.hpp"

#include "zolt_client/base/stamps.hpp"
#include "zolt_client/records/workspace/sync_bodies.hpp"
#include "zolt_client/rich_send/direct.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client::team::workspace_mode {

void sync_prefs(State& state, const net::Client& api) {
  rich_send::own_device_sync(state, api, "ws_prefs", state.ws.prefs.to_value());
}

std::expected<void, Error> set_conv_prefs(State& state, const net::Client& api,
                                          const std::string& conversation, ConvPrefs prefs) {
  auto c = state.conversations.find(conversation);
  if (c == state.conversations.end()) return std::unexpected(Error::not_found());
  // Whatever stamp the caller passed is overwritten; the new one is made from the stored stamp and
  // the clock.
  prefs.updated = local_stamp(c->second.prefs.updated, now_ms());
  c->second.prefs = prefs;
  // Built before the lock is let go, so `c`, which others may then invalidate, is not needed
  // afterwards.
  ConvPrefsData data{conversation, std::move(prefs)};
  // Told to the other own devices without the lock, the prefs already held here.
  ReleaseAtNetwork release(state);
  rich_send::own_device_sync(state, api, "conv_prefs", data.to_value(), conversation);
  return state.save();
}

}  // namespace zolt_client::team::workspace_mode
