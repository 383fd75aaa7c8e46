// Stamps of the values that devices settle by comparing them: conversation details, directory
// entries, profiles, presence, task trees, the preferences and lists synced between own devices,
// bookmarks, profile pictures, reactions, timers, edits, pins and task answers; and the times a
// received message is shown with.
//
// A received stamp is stored and compared exactly as its sender wrote it, never cut to the
// receiver's clock: every device then compares the same numbers and keeps the same winner. (A
// receiver whose clock runs behind would otherwise store a lower stamp for the same value, and a
// later change could win on it and lose everywhere else.) What guards against a sender whose clock
// runs far ahead, pinning its value for good, is the lead below: a stamp further ahead of the
// receiver's clock than that is dropped. Receivers decide differently about a stamp only when their
// clocks differ from its sender's by about the lead, so only clocks wrong by more than it can
// disagree.
#pragma once

#include <cstdint>

#include "zolt_client/base/saturate.hpp"

namespace zolt_client::inline base {

// How far ahead of this device's clock a received stamp may lie: five minutes.
inline constexpr std::uint64_t max_stamp_lead_ms = 5 * 60 * 1000;

// Whether a received stamp is near enough to `now_ms` to be kept as it is.
constexpr bool stamp_in_reach(std::uint64_t stamp, std::uint64_t now_ms) {
  return stamp <= now_ms || stamp - now_ms <= max_stamp_lead_ms;
}

// A message's time is shown, not compared, so one outside what it can be is not dropped but kept as
// the time it arrived: from a day before the conversation's start (clocks of two devices differ,
// and a device added while away reads what was said since its Welcome only after it) to a day past
// the arrival.
inline constexpr std::uint64_t max_message_skew_ms = 24 * 60 * 60 * 1000;

// The time a received message is kept with: `stamp` when it lies within that span of `start_ms`
// and `now_ms`, else `now_ms`.
constexpr std::uint64_t message_stamp(std::uint64_t stamp, std::uint64_t start_ms, std::uint64_t now_ms) {
  const std::uint64_t earliest = start_ms > max_message_skew_ms ? start_ms - max_message_skew_ms : 0;
  const std::uint64_t latest = saturating_add(now_ms, max_message_skew_ms);
  return stamp >= earliest && stamp <= latest ? stamp : now_ms;
}

// The stamp of a local change to a value held at `held`: this device's clock, or just past the
// held stamp when that lies ahead (set by a device whose clock runs ahead), so the change wins on
// every device; it stops at the largest value.
constexpr std::uint64_t local_stamp(std::uint64_t held, std::uint64_t now_ms) {
  const std::uint64_t after = saturating_inc(held);
  return now_ms > after ? now_ms : after;
}

}  // namespace zolt_client::inline base
