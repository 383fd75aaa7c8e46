/*
 * Sends an item, turned into its value, to the sync between own devices under "later".
 */
#include "zolt_client/rich_send/later.hpp"

#include "zolt_client/rich_send/direct.hpp"

namespace zolt_client::rich_send {

void announce(State& state, const net::Client& api, const later::Item& item) {
  rich_send::own_device_sync(state, api, "later", item.to_value());
}

}  // namespace zolt_client::rich_send
