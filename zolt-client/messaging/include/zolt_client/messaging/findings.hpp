#pragma once
// The receiving end of every conversation: one inbox item at a time, with the client-state lock
// held by the caller. Neither operation saves; the caller saves once after all items and only
// then acknowledges them. The members' checks (requests to their devices' homes) let a shared
// lock go while they wait, so the caller holds nothing of the state across either call.

#include <expected>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::inline messaging {

// Joins the group a Welcome invites this device to and stores its conversation (an existing
// record keeps its title, kind, topic, preferences and pins). The events: "conversation", then
// the member identity check's alerts. A Welcome for a group this device holds is refused by
// the engine, as Crypto.
[[nodiscard]] std::expected<std::vector<ClientEvent>, Error> join_welcome(State& state,
                                                                          const net::Client& api,
                                                                          crypto::ByteView welcome);
}  // namespace zolt_client::inline messaging

namespace zolt_client::inline messaging::findings {

// Processes one MLS message of the conversation (the lower-case hex of its group id): an
// application message is dispatched, a membership change refreshes the members and reruns the
// identity check, a removal of this device retires the conversation. A conversation that is not
// stored gives no events and no error; an id that is not even-length hex "not found"; the
// engine's failures (a replay, an epoch too old, a non-member's commit) Crypto, changing nothing.
[[nodiscard]] std::expected<std::vector<ClientEvent>, Error> process_group_message(
    State& state, const net::Client& api, std::string_view conversation_id, crypto::ByteView message);

}  // namespace zolt_client::inline messaging::findings
