#include "janus/random_ssrc.h"

#include <gtest/gtest.h>

#include <set>

namespace brevanta::janus {
namespace {

TEST(RandomSsrcTest, OddAndWithinThirtyOneBits) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 100'000; ++i) {
    const uint32_t ssrc = randomSsrc();
    ASSERT_EQ(ssrc & 1u, 1u);
    ASSERT_LE(ssrc, 2'147'483'647u);
    seen.insert(ssrc);
  }
  // Two tracks of one publisher must not share a source: collisions are rare among 2^30 values.
  EXPECT_GT(seen.size(), 99'900u);
}

}  // namespace
}  // namespace brevanta::janus
