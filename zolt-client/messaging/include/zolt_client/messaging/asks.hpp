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
// answers the asker. The caller holds the client-state lock and saves.
std::expected<std::vector<ClientEvent>, Error> receive_team_ask_done(const Received& in,
                                                                     const net::Client& api,
                                                                     const payload::TeamAskDone& done);

}  // namespace zolt_client::inline messaging
