#include "platform/hevc_probe.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace brevanta {
namespace {

// x265 spreads a picture over a pool of its own threads: a figure taken from the calling thread alone makes
// HEVC look cheaper than H.264.
TEST(HevcProbeTest, CountsTheCpuOfEveryEncoderThread) {
  const HevcCost cost = measureHevcCost();
  std::printf("CPU per 1280x720 frame: H.265 %.2f ms, H.264 %.2f ms\n", cost.hevcMsPerFrame, cost.h264MsPerFrame);
  ASSERT_TRUE(cost.opened);
  EXPECT_GT(cost.h264MsPerFrame, 0.3);
  EXPECT_GT(cost.hevcMsPerFrame, 2 * cost.h264MsPerFrame);
}

}  // namespace
}  // namespace brevanta
