/*
 * Checks that the system clock does not run backwards and that a fake clock moves by the amounts
 * told.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

namespace brevanta {
namespace {

TEST(ClockTest, SystemClockIsMonotonic) {
  auto& clock = Clock::system();
  int64_t last = clock.nowNanos();
  for (int i = 0; i < 1000; ++i) {
    int64_t now = clock.nowNanos();
    EXPECT_GE(now, last);
    last = now;
  }
  // Two separate reads, hence the 10 ms of tolerance.
  EXPECT_NEAR(clock.nowSeconds(), static_cast<double>(clock.nowNanos()) * 1e-9, 0.01);
}

TEST(ClockTest, FakeClockMovesOnlyWhenTold) {
  FakeClock clock(5'000'000'000);
  EXPECT_EQ(clock.nowNanos(), 5'000'000'000);
  clock.advance(std::chrono::milliseconds(250));
  EXPECT_EQ(clock.nowNanos(), 5'250'000'000);
  clock.advanceSeconds(1.5);
  // 5 s + 0.25 s + 1.5 s.
  EXPECT_DOUBLE_EQ(clock.nowSeconds(), 6.75);
}

}  // namespace
}  // namespace brevanta
