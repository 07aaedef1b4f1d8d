/*
 * Drives a RenderQueue through its public calls and compares the frames its callback receives with
 * the input. The cases cover when a frame completes, what an oversized chunk leaves behind and how
 * non-finite samples come out.
 */
#include "audio/apm/render_queue.h"

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace brevanta {
namespace {

// Counts 1, 2, 3 and so on, so a sample's value tells its place; floats hold whole numbers exactly
// up to 2^24, far above the 50,000 used here.
std::vector<float> ramp(size_t n) {
  std::vector<float> x(n);
  std::iota(x.begin(), x.end(), 1.0f);
  return x;
}

TEST(RenderQueue, FrameCompletesOnlyWithTheFourHundredEightiethSample) {
  RenderQueue queue;
  std::vector<float> x = ramp(480);
  std::vector<std::vector<float>> frames;
  // Copies the frame, because the pointer leads into the queue's own storage, which push() trims
  // after the callbacks.
  auto collect = [&](const float* f) { frames.emplace_back(f, f + RenderQueue::kFrame); };
  queue.push(x.data(), 479, collect);
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(queue.size(), 479u);
  queue.push(x.data() + 479, 1, collect);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], x);
  EXPECT_EQ(queue.size(), 0u);
}

TEST(RenderQueue, OversizedChunkKeepsItsNewestSamplesWithoutGrowing) {
  struct Case {
    size_t queued;
    size_t chunk;
    size_t frames;
    size_t left;
  };
  // 50,000 or 48,001 into an empty queue keep their newest 24,000 (50 frames); 47,600 behind 400 queued
  // samples reaches the cap exactly and stays whole.
  for (Case c : {Case{0, 50000, 50, 0}, Case{400, 47600, 100, 0}, Case{0, 48001, 50, 0}}) {
    SCOPED_TRACE(c.chunk);
    RenderQueue queue;
    size_t capacity = queue.capacity();
    std::vector<float> head = ramp(c.queued);
    queue.push(head.data(), head.size(), [](const float*) {});
    std::vector<float> x = ramp(c.chunk);
    size_t frames = 0;
    float firstSeen = 0;
    queue.push(x.data(), x.size(), [&](const float* f) {
      if (frames++ == 0) firstSeen = f[0];
    });
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(queue.size(), c.left);
    EXPECT_EQ(queue.capacity(), capacity);
    // For 50,000 samples the first frame must start at x[26000]. At exactly 48,000 nothing is
    // dropped and the first frame starts with the queued head, so that case is left out.
    if (c.chunk + c.queued > RenderQueue::kCap) {
      EXPECT_EQ(firstSeen, x[c.chunk - RenderQueue::kKeep]);
    }
  }
}

TEST(RenderQueue, NonFiniteSamplesBecomeZero) {
  RenderQueue queue;
  std::vector<float> x(480, 0.5f);
  x[3] = std::numeric_limits<float>::quiet_NaN();
  x[4] = std::numeric_limits<float>::infinity();
  x[5] = -std::numeric_limits<float>::infinity();
  std::vector<float> seen;
  queue.push(x.data(), x.size(), [&](const float* f) { seen.assign(f, f + RenderQueue::kFrame); });
  ASSERT_EQ(seen.size(), 480u);
  EXPECT_EQ(seen[2], 0.5f);
  EXPECT_EQ(seen[3], 0.0f);
  EXPECT_EQ(seen[4], 0.0f);
  EXPECT_EQ(seen[5], 0.0f);
}

}  // namespace
}  // namespace brevanta
