#pragma once
// The one wall clock of the program. Everything that reads protocol or message time goes through
// it, so tests can set the time. Thread-safe.

#include <cstdint>

namespace zolt_proto {

// Milliseconds since 1970-01-01 00:00:00 UTC; negative before it.
std::int64_t clock_ms();

// Whole seconds since the epoch, fractions dropped; 0 before 1970.
std::uint64_t unix_now();
// Whole milliseconds since the epoch; 0 before 1970.
std::uint64_t unix_now_ms();

// Tests: while set, the clock reads this fixed time instead of the system clock.
class FixedClock {
 public:
  explicit FixedClock(std::int64_t ms);
  ~FixedClock();
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;

  void set_ms(std::int64_t ms);
  void advance_ms(std::int64_t ms);
};

}  // namespace zolt_proto
