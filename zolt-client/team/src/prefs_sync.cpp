#include "zolt_client/team/prefs_sync.hpp"

#include "zolt_client/rich_send/direct.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client::team::workspace {

void sync_prefs(State& state, const net::Client& api) {
  rich::own_device_sync(state, api, "ws_prefs", state.ws.prefs.to_value());
}

}  // namespace zolt_client::team::workspace
