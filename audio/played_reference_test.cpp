#include "audio/played_reference.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace brevanta {
namespace {

// Frames numbered 1, 2, 3 ... on the left, negated on the right.
struct Source {
  float next = 1.0f;
  void push(PlayedReference& q, int64_t n) {
    std::vector<float> l(static_cast<size_t>(n)), r(static_cast<size_t>(n));
    for (auto i = 0; i < n; ++i) {
      l[static_cast<size_t>(i)] = next;
      r[static_cast<size_t>(i)] = -next;
      next += 1.0f;
    }
    q.push(l.data(), r.data(), n);
  }
};

TEST(PlayedReferenceTest, BurstsComeOutEvenlyInOrderOnceTwentyMillisecondsAreQueued) {
  PlayedReference q;
  Source s;
  std::vector<float> l(480), r(480);
  // Render bursts of 40 ms every 40 ms against a microphone of 10 ms every 10 ms.
  s.push(q, 480);
  EXPECT_EQ(q.pull(l.data(), r.data(), 480), 0);  // not yet primed: silence
  EXPECT_EQ(l[0], 0.0f);
  s.push(q, 1440);
  float expect = 1.0f;
  for (int round = 0; round < 50; ++round) {
    for (int k = 0; k < 4; ++k) {
      ASSERT_EQ(q.pull(l.data(), r.data(), 480), 480) << round << " " << k;
      for (size_t i = 0; i < 480; ++i, expect += 1.0f) {
        ASSERT_EQ(l[i], expect);
        ASSERT_EQ(r[i], -expect);
      }
    }
    s.push(q, 1920);
  }
  EXPECT_EQ(q.dropped(), 0);
}

TEST(PlayedReferenceTest, RunningDryPrimesAgainAndTheLagNeverPassesTheCap) {
  constexpr int64_t kPrime = PlayedReference::kPrime;
  PlayedReference q;
  Source s;
  std::vector<float> l(kPrime + 120), r(kPrime + 120);
  s.push(q, kPrime);
  EXPECT_EQ(q.pull(l.data(), r.data(), 480), 480);
  EXPECT_EQ(q.pull(l.data(), r.data(), kPrime - 360), kPrime - 480);  // dry: the rest is zeros
  EXPECT_EQ(l[static_cast<size_t>(kPrime - 481)], static_cast<float>(kPrime));
  EXPECT_EQ(l[static_cast<size_t>(kPrime - 480)], 0.0f);
  EXPECT_EQ(q.dryRuns(), 1);
  s.push(q, kPrime - 1);
  EXPECT_EQ(q.pull(l.data(), r.data(), 480), 0);  // primes again first
  // A stalled microphone: the queue keeps only the newest 200 ms.
  for (int i = 0; i < 100; ++i) s.push(q, 480);
  EXPECT_EQ(q.queued(), PlayedReference::kCap);
  ASSERT_EQ(q.pull(l.data(), r.data(), 480), 480);
  // Less the 600 frames whose places the microphone passed while the queue was dry.
  EXPECT_EQ(l[0], s.next - static_cast<float>(PlayedReference::kCap) + 600.0f);
}

TEST(PlayedReferenceTest, AProducerHeldUpKeepsItsPlacesAndASlowOneKeepsItsFrames) {
  constexpr int64_t kPrime = PlayedReference::kPrime;
  std::vector<float> l(480), r(480);
  {
    // Held up for 100 ms, then the backlog at once: the microphone's next block gets the frame that
    // belongs to it, 100 ms on from the last it got.
    PlayedReference q;
    Source s;
    s.push(q, kPrime);
    float last = 0.0f;
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(q.pull(l.data(), r.data(), 480), 480);
      last = l[479];
    }
    for (int i = 0; i < 10; ++i) q.pull(l.data(), r.data(), 480);
    EXPECT_EQ(q.dryRuns(), 1);
    s.push(q, 4800 + kPrime);
    ASSERT_EQ(q.pull(l.data(), r.data(), 480), 480);
    EXPECT_EQ(l[0], last + 1.0f + 4800.0f);
    EXPECT_EQ(q.dropped(), 4800);
  }
  {
    // Refilled only at the microphone's pace: nothing is dropped.
    PlayedReference q;
    Source s;
    s.push(q, kPrime);
    for (int i = 0; i < 5; ++i) q.pull(l.data(), r.data(), 480);
    for (int i = 0; i < 4; ++i) {
      s.push(q, 480);
      EXPECT_EQ(q.pull(l.data(), r.data(), 480), i < 3 ? 0 : 480);
    }
    EXPECT_EQ(l[0], static_cast<float>(kPrime + 1));
    EXPECT_EQ(q.dropped(), 0);
  }
}

// The tap's queue: one channel, primed at its own (shallower) depth.
TEST(PlayedReferenceTest, OneChannelPrimesAtItsOwnDepth) {
  PlayedReference q(1, 480);
  std::vector<float> in(480), out(480);
  std::iota(in.begin(), in.end(), 1.0f);
  q.push(in.data(), nullptr, 479);
  EXPECT_EQ(q.pull(out.data(), nullptr, 480), 0);
  q.push(in.data() + 479, nullptr, 1);
  ASSERT_EQ(q.pull(out.data(), nullptr, 480), 480);
  EXPECT_EQ(out, in);
}

}  // namespace
}  // namespace brevanta
