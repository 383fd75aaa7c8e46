#pragma once
// The later list's own-device sync: a reminder or scheduled message that changed here reaches
// the account's other devices.

#include "zolt_client/net/request.hpp"
#include "zolt_client/records/rich/later.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client::rich_send {

// Runs under the caller's client-state lock and never fails it.
void announce(State& state, const net::Client& api, const later::Item& item);

}  // namespace zolt_client::rich_send
