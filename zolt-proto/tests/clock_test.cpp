#include "zolt_proto/clock.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zolt_proto;

TEST(Clock, ReadsTheSystemClockByDefault) {
  // 2024-01-01 as a floor; the system clock is past it on any machine that builds this.
  EXPECT_GT(unix_now(), 1704067200u);
  EXPECT_GE(unix_now_ms() / 1000, unix_now() - 1);
}

TEST(Clock, FixedTimeDropsFractions) {
  FixedClock clock(1'700'000'000'999);
  EXPECT_EQ(unix_now(), 1'700'000'000u);
  EXPECT_EQ(unix_now_ms(), 1'700'000'000'999u);
  clock.advance_ms(1);
  EXPECT_EQ(unix_now(), 1'700'000'001u);
}

TEST(Clock, BeforeTheEpochReadsZero) {
  FixedClock clock(-1);
  EXPECT_EQ(unix_now(), 0u);
  EXPECT_EQ(unix_now_ms(), 0u);
  clock.set_ms(-86'400'000);
  EXPECT_EQ(unix_now(), 0u);
  clock.set_ms(999);
  EXPECT_EQ(unix_now(), 0u);
}

}  // namespace
