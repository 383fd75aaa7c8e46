/*
 * Passes the item, as a value, to own_device_sync under the kind "later".
 */
#include "zolt_client/attach/later.hpp"

#include "zolt_client/attach/direct.hpp"

namespace zolt_client::later {

void announce(State& state, const net::Client& api, const Item& item) {
  rich::own_device_sync(state, api, "later", item.to_value());
}

}  // namespace zolt_client::later
