#include "audio/played_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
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
  PlayedReference q(2, PlayedReference::kPrime, 0);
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

// The microphone side: pulls of 480 frames that know which place they take. Frames are numbered by
// place (Source), so a frame is in its place when its number is its place plus one.
struct Microphone {
  int64_t place = 0;
  int64_t missed = 0;      // places taken before their frame came
  int64_t misplaced = 0;   // frames handed on in another frame's place
  std::vector<float> l = std::vector<float>(480), r = std::vector<float>(480);
  int64_t pull(PlayedReference& q) {
    const int64_t got = q.pull(l.data(), r.data(), 480);
    for (int64_t i = 0; i < 480; ++i) {
      const float v = l[static_cast<size_t>(i)];
      if (v != 0.0f && v != static_cast<float>(place + i + 1)) ++misplaced;
    }
    place += 480;
    missed += 480 - got;
    return got;
  }
};

TEST(PlayedReferenceTest, AProducerHeldUpKeepsItsPlacesHoweverItsBacklogArrives) {
  constexpr int64_t kPrime = PlayedReference::kPrime;
  // The producer has 40 ms ready and 10 ms more every 10 ms. Held up for 100 ms, it then delivers what
  // it owes at once, or in pieces between the microphone's pulls at twice the microphone's pace.
  for (const int64_t piece : {int64_t{0}, int64_t{480}, int64_t{240}}) {
    SCOPED_TRACE(piece);
    PlayedReference q(2, PlayedReference::kPrime, 0);
    Source s;
    Microphone mic;
    int64_t delivered = 0;
    for (int k = 0; k < 60; ++k) {
      const int64_t owed = kPrime + 480 * k - delivered;
      if (k < 4 || k >= 14) {
        const int64_t now = k < 14 || piece == 0 ? owed : std::min<int64_t>(owed, 960);
        for (int64_t sent = 0; sent < now;) {
          const int64_t n = piece == 0 ? now : std::min(piece, now - sent);
          s.push(q, n);
          sent += n;
        }
        delivered += now;
      }
      const int64_t got = mic.pull(q);
      if (k < 4 || k >= 40) {
        EXPECT_EQ(got, 480) << k;
      }
    }
    EXPECT_EQ(mic.misplaced, 0);
    EXPECT_EQ(q.dryRuns(), 1);
    // Only the frames that came after their places were taken are lost.
    EXPECT_EQ(q.dropped(), mic.missed);
    EXPECT_GE(mic.missed, 3360);
  }
}

TEST(PlayedReferenceTest, AProducerOnASlowerClockGetsItsDepthAgainAndTheLagNeverPassesTheCap) {
  constexpr int64_t kPrime = PlayedReference::kPrime;
  {
    // 470 frames for every 480 the microphone takes: once the depth has run out, the queue holds the
    // places for half a second (a producer held up would be back by then), then waits for its prime
    // and goes on in order from there.
    PlayedReference q(2, PlayedReference::kPrime, 0);
    Source s;
    std::vector<float> l(480), r(480);
    s.push(q, kPrime);
    int firstShort = -1, fullAgain = -1;
    for (int k = 0; k < 1000 && fullAgain < 0; ++k) {
      s.push(q, 470);
      const int64_t got = q.pull(l.data(), r.data(), 480);
      if (got < 480 && firstShort < 0) firstShort = k;
      if (got == 480 && firstShort >= 0) fullAgain = k;
    }
    ASSERT_GE(firstShort, 0);
    ASSERT_GE(fullAgain, 0);
    EXPECT_GE(fullAgain - firstShort, PlayedReference::kBehindLimit / 480);
    EXPECT_LE(fullAgain - firstShort, PlayedReference::kBehindLimit / 480 + kPrime / 470 + 2);
    for (int k = 0; k < 50; ++k) {
      const float last = l[479];
      s.push(q, 470);
      ASSERT_EQ(q.pull(l.data(), r.data(), 480), 480);
      EXPECT_EQ(l[0], last + 1.0f);
    }
  }
  {
    // 490 frames for every 480: the producer runs ahead, and once it stays more than 200 ms ahead for five
    // seconds it is taken back to its depth.
    PlayedReference q(2, kPrime, 0);
    Source s;
    std::vector<float> l(480), r(480);
    s.push(q, kPrime);
    int64_t most = 0;
    for (int k = 0; k < 3000; ++k) {
      s.push(q, 490);
      ASSERT_EQ(q.pull(l.data(), r.data(), 480), 480);
      most = std::max(most, q.queued());
    }
    EXPECT_LE(most, PlayedReference::kCap + PlayedReference::kAheadLimit / 48 + 490);
    EXPECT_GT(q.dropped(), 0);
  }
}

TEST(PlayedReferenceTest, AMicrophoneHeldUpFindsTheFramesInTheirPlaces) {
  constexpr int64_t kPrime = PlayedReference::kPrime;
  PlayedReference q(2, kPrime, 0);
  Source s;
  Microphone mic;
  s.push(q, kPrime);
  for (int k = 0; k < 10; ++k) {
    EXPECT_EQ(mic.pull(q), 480);
    s.push(q, 480);
  }
  // Half a second without the microphone, then its backlog at twice its pace.
  for (int k = 0; k < 50; ++k) s.push(q, 480);
  for (int k = 0; k < 100; ++k) {
    EXPECT_EQ(mic.pull(q), 480);
    s.push(q, 480);
    if (k % 2 == 0) {
      EXPECT_EQ(mic.pull(q), 480);
    }
  }
  EXPECT_EQ(mic.misplaced, 0);
  EXPECT_EQ(q.dropped(), 0);
  EXPECT_EQ(q.queued(), kPrime);
}

// The microphone's first half second (a start-up burst) passes before the places are set, at the full
// depth.
TEST(PlayedReferenceTest, ThePlacesAreSetOnceTheMicrophoneHasSettled) {
  constexpr int64_t kPrime = PlayedReference::kPrime;
  PlayedReference q;
  Source s;
  std::vector<float> l(480), r(480);
  s.push(q, kPrime);
  // A burst of 200 ms from the microphone, then its pace.
  for (int k = 0; k < 20; ++k) EXPECT_EQ(q.pull(l.data(), r.data(), 480), 0);
  for (int k = 0; k < 29; ++k) {
    s.push(q, 480);
    EXPECT_EQ(q.pull(l.data(), r.data(), 480), 0);
  }
  EXPECT_EQ(q.queued(), kPrime);
  // Each pull finds the full depth before it.
  for (int k = 0; k < 10; ++k) {
    s.push(q, 480);
    EXPECT_EQ(q.queued(), kPrime);
    EXPECT_EQ(q.pull(l.data(), r.data(), 480), 480);
    EXPECT_EQ(l[0], s.next - static_cast<float>(kPrime));
  }
}

// The tap's queue: one channel, primed at its own (shallower) depth.
TEST(PlayedReferenceTest, OneChannelPrimesAtItsOwnDepth) {
  PlayedReference q(1, 480, 0);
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
