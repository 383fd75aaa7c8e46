#pragma once
// A decision on a join request, applied alike to a received one and to this device's own.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/state/fwd.hpp"
#include "zolt_client/state/received.hpp"

namespace zolt_client::inline messaging {

// A member decided a join request in the workspace group: refused from one who may not invite;
// otherwise the pending request goes, and this account's first device in the relay conversation
// keeps its answer to the asker for `send_kept_asks`. The caller holds the client-state lock and
// saves.
[[nodiscard]] std::expected<std::vector<ClientEvent>, Error> receive_team_ask_done(
    const Received& in, const payload::TeamAskDone& done);

// Posts the join requests' forwards and answers kept by the workspace items, each in its
// conversation's turn and without the lock; one that got no answer is kept for a later round. A
// forward sent is taken in here as the ones others receive: its events.
std::vector<ClientEvent> send_kept_asks(const state::ClientHandle& client);
// The same for a caller that holds the lock (its waits release it where the caller allows).
std::vector<ClientEvent> send_kept_asks(State& state, const net::Client& api);

}  // namespace zolt_client::inline messaging
