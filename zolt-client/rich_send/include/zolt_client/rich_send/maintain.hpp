#pragma once
// The rich step of every sync round: expired messages go, the blobs of expired uploads are
// deleted, failed expiry requests tried again, timers and the own picture announced to rosters
// that changed (each in its conversation's turn, passed over while another sender holds it), and
// the store trimmed. It never fails; what fails or is passed over is tried in a later round.

#include <functional>
#include <vector>

#include "zolt_client/net/request.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client::rich_send {

inline constexpr std::size_t kDeletesPerRound = 10;
inline constexpr std::size_t kExpiryRetriesPerRound = 10;
inline constexpr std::size_t kProfileAnnouncementsPerRound = 3;

// The receipts flush of the messaging layer above, run in its place between the expiry retries
// and the announcements; it keeps and logs its own failures.
using FlushReceipts = std::function<void(State&, const net::Client&)>;

// Runs under the caller's client-state lock; the `expired` events of the round.
std::vector<ClientEvent> maintain(State& state, const net::Client& api,
                                  const FlushReceipts& flush_receipts = {});

// The digest of the own picture's stamp, its removal stamp and the group's roster.
std::string roster_digest(const State& state, const MlsConversation& group);

}  // namespace zolt_client::rich_send
