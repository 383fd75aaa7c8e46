/*
 * Gives the time as milliseconds or whole seconds since the Unix epoch, from the system clock or
 * from a value pinned by a FixedClock. The pinned value and its on/off flag are shared by the
 * whole process, so a FixedClock changes what every thread reads through clock_ms.
 */
#include "zolt_proto/clock.hpp"

#include <atomic>
#include <chrono>

namespace zolt_proto {
namespace {

std::atomic<bool> g_fixed{false};
std::atomic<std::int64_t> g_fixed_ms{0};

// Floor division, so -1 ms is second -1 (before the epoch), not second 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  // C++ division rounds toward zero, so -1500 / 1000 gives -1 with a remainder, and the step down
  // makes it -2. The divisor must be positive.
  const std::int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

}  // namespace

std::int64_t clock_ms() {
  if (g_fixed.load(std::memory_order_acquire)) return g_fixed_ms.load(std::memory_order_acquire);
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::uint64_t unix_now() {
  const std::int64_t seconds = floor_div(clock_ms(), 1000);
  // Times before the epoch become 0, since the cast would turn them into huge unsigned values.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint64_t unix_now_ms() {
  const std::int64_t ms = clock_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

FixedClock::FixedClock(std::int64_t ms) {
  // The value is stored before the flag, so a reader that sees the flag set also sees this value.
  g_fixed_ms.store(ms, std::memory_order_release);
  g_fixed.store(true, std::memory_order_release);
}

FixedClock::~FixedClock() {
  // The flag is not a count: the end of one FixedClock turns the system clock back on for all
  // readers.
  g_fixed.store(false, std::memory_order_release);
}

void FixedClock::set_ms(std::int64_t ms) {
  g_fixed_ms.store(ms, std::memory_order_release);
}

void FixedClock::advance_ms(std::int64_t ms) {
  g_fixed_ms.fetch_add(ms, std::memory_order_acq_rel);
}

}  // namespace zolt_proto
