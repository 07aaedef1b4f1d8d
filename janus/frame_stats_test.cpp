#include "janus/frame_stats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "janus/log.h"

namespace brevanta::janus {
namespace {

using namespace std::chrono_literals;

class FrameStatsTest : public ::testing::Test {
protected:
  FrameStatsTest() {
    setLog([this](const std::string& line) { lines.push_back(line); });
  }
  ~FrameStatsTest() override { setLog(nullptr); }

  std::vector<std::string> lines;
  FakeClock clock;
};

TEST_F(FrameStatsTest, WritesOneLinePerWindowOfFiveSecondsCountingTheClosingFrame) {
  FrameStats stats("sent", clock);
  // 50 frames 100 ms apart: the 51st, at 5.0 s, closes the window and is counted in it.
  for (int i = 0; i < 50; ++i) {
    stats.add(i == 10 ? 40 * 1024 + 500 : 25'000);
    clock.advance(100ms);
  }
  EXPECT_TRUE(lines.empty());
  stats.add(25'000);
  ASSERT_EQ(lines.size(), 1u);
  // 51 frames in 5 s; (50 x 25,000 + 41,460) bytes x 8 / 5 s.
  EXPECT_EQ(lines[0], "video sent: 10.2 frames/s, 2.07 Mbps, biggest frame 40 KB");

  // The next window starts at that frame with nothing counted.
  clock.advance(4999ms);
  stats.add(1000);
  EXPECT_EQ(lines.size(), 1u);
  clock.advance(1ms);
  stats.add(3000);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "video sent: 0.4 frames/s, 0.01 Mbps, biggest frame 2 KB");
}

TEST_F(FrameStatsTest, AStreamWithoutFramesWritesNothing) {
  {
    FrameStats stats("received", clock);
    clock.advance(60s);
  }
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace brevanta::janus
