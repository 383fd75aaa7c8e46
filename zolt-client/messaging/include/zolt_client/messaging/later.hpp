#pragma once
// The later list's due work in each sync round: reminders fired, scheduled messages sent (by the
// device that scheduled them, or by any other once two minutes late; never when the
// conversation already holds the message), every change copied to the account's other devices,
// finished items removed thirty days after their last change.

#include <cstdint>
#include <vector>

#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::inline messaging {

inline constexpr std::uint64_t late_allowance_ms = 120'000;
inline constexpr std::uint64_t keep_finished_ms = 2'592'000'000;

// The change stamp of an item changed at `now`: strictly after its last one, even when the clock
// stands still or runs behind.
std::uint64_t next_stamp(std::uint64_t updated, std::uint64_t now);

// Runs with the client-state lock held by the caller; saves when anything changed. A scheduled
// message goes in its conversation's turn when nobody is ahead there; otherwise it stays due for
// a later round. The events: "reminder" ones first, then per scheduled message its "message"
// (when sent) and "later".
std::vector<ClientEvent> run_due(State& state, const net::Client& api);

}  // namespace zolt_client::inline messaging
