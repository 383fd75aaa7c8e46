#pragma once
// The sweep of expired messages the maintenance step begins with.

#include <vector>

#include "zolt_client/lib/state.hpp"
#include "zolt_client/payload/events.hpp"

namespace zolt_client::rich::detail {

// Removes every message whose deadline has come (`expires_ms`, else `ts` + `ttl`), empties the
// previews quoting them, lists own uploaded blobs for deletion and deletes store files nothing
// else uses; one `expired` event per conversation that lost messages.
std::vector<ClientEvent> purge_expired(State& state);

}  // namespace zolt_client::rich::detail
