#include "platform/media_time.h"

#include <gtest/gtest.h>

namespace brevanta {
namespace {

TEST(MediaTimeTest, NinetyKilohertzTimestamps) {
  struct Case {
    MediaTime t;
    uint32_t expected;
  };
  const Case cases[] = {
      {MediaTime{1'500'000, 1'000'000}, 135000},
      {MediaTime{3, 2}, 135000},
      {MediaTime{1'000'000, 1}, static_cast<uint32_t>(90'000'000'000ULL % (1ULL << 32))},
      {MediaTime{1, 180000}, 1},             // exactly half a tick rounds away from zero
      {MediaTime{-1, 180000}, 0xFFFFFFFFu},  // ... also below zero, then wraps
      {MediaTime{1, 180001}, 0},
      {MediaTime{7, 30}, 21000},
      {MediaTime{5, 0}, 0},  // invalid time
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timestamp90k(c.t), c.expected) << c.t.value << "/" << c.t.timescale;
  }
}

}  // namespace
}  // namespace brevanta
