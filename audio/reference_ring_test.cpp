#include "audio/reference_ring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace brevanta {
namespace {

// Writes samples whose value is their running index (modulo 2^16, which floats hold exactly), so a block
// shows where it was read from.
constexpr int64_t kCountWrap = 65536;
void writeCounting(ReferenceRing& r, int64_t n) {
  std::vector<float> x(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) x[i] = static_cast<float>((r.refWrite + i) % kCountWrap);
  r.write(x.data(), n);
}

struct RingCase {
  const char* what;
  int64_t primeWith;      // written before a first read that primes (0: no priming read)
  int64_t thenWrite;      // written before the read under test
  bool primedAfter;
  float firstSample;      // -1 for a block of zeros
  int64_t present;        // samples of the block that were there; the rest read as silence
  int64_t underruns;
  int64_t skips;
};

TEST(ReferenceRing, ReaderPrimesUnderrunsAndResyncs) {
  const RingCase cases[] = {
      {"fewer than two blocks: zeros, nothing counted", 0, 511, false, -1, 0, 0, 0},
      {"two blocks prime two behind the writer", 0, 512, true, 0, 256, 0, 0},
      {"primed late reads the newest two blocks", 0, 5000, true, 5000 - 512, 256, 0, 0},
      {"one block available is read", 512, 0, true, 256, 256, 0, 0},
      // Re-priming here would shift the reference against the learned echo by up to a block.
      {"255 available: an underrun that keeps the reader's place", 512, -1, true, 512, 255, 1, 0},
      {"1536 behind is still read in place", 512, 1280, true, 256, 256, 0, 0},
      {"1537 behind jumps to 768 behind", 512, 1281, true, 512 + 1281 - 768, 256, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReferenceRing r;
    std::vector<float> block(256, -5.0f);
    if (c.primeWith > 0) {
      writeCounting(r, c.primeWith);
      r.readBlock(block.data());
      ASSERT_TRUE(r.refPrimed);
    }
    if (c.thenWrite >= 0) {
      writeCounting(r, c.thenWrite);
    } else {
      writeCounting(r, 255);      // 511 available
      r.readBlock(block.data());  // 255 left for the read under test
    }
    r.readBlock(block.data());
    EXPECT_EQ(r.refPrimed, c.primedAfter);
    EXPECT_EQ(r.underruns, c.underruns);
    EXPECT_EQ(r.skips, c.skips);
    for (int64_t n = 0; n < 256; ++n) {
      const float want = c.firstSample < 0 || n >= c.present ? 0.0f : c.firstSample + static_cast<float>(n);
      ASSERT_EQ(block[n], want) << n;
    }
  }
}

TEST(ReferenceRing, AStoppedWriterUnprimesAfter100msAndReprimesAcrossTheWrap) {
  ReferenceRing r;
  std::vector<float> block(256);
  writeCounting(r, ReferenceRing::kSize - 300);
  r.readBlock(block.data());  // primes 512 behind
  r.readBlock(block.data());
  const int64_t place = r.refRead;
  r.readBlock(block.data());  // nothing left: underrun, and the reader moves on in step
  EXPECT_EQ(r.underruns, 1);
  EXPECT_TRUE(r.refPrimed);
  EXPECT_EQ(r.refRead, place + 256);
  for (int i = 0; i < 40 && r.refPrimed; ++i) r.readBlock(block.data());
  EXPECT_FALSE(r.refPrimed);  // far past the writer: it stopped rather than came late
  EXPECT_LE(r.refRead - place, ReferenceRing::kStallAhead + 512);
  writeCounting(r, 600);  // crosses the end of the ring
  r.readBlock(block.data());
  EXPECT_TRUE(r.refPrimed);
  const float first = static_cast<float>(r.refWrite - 512);
  for (int64_t n = 0; n < 256; ++n) ASSERT_EQ(block[n], first + static_cast<float>(n)) << n;
  EXPECT_EQ(r.underruns, 1);
  EXPECT_EQ(r.lagTarget(), ReferenceRing::kPrimeLag);  // a stall teaches nothing about bursts
}

// Consecutive samples of the counting signal differ by the read rate; a jump is a lost or repeated stretch.
struct Continuity {
  float last = -1.0f;
  int64_t jumps = 0;
  void check(const std::vector<float>& block, double rate) {
    constexpr float kEdge = 4.0f;  // the interpolation spans the counter's wrap here
    for (float v : block) {
      const bool nearWrap = std::min(v, last) < kEdge || std::max(v, last) > kCountWrap - kEdge;
      if (last >= 0.0f && !nearWrap && std::fabs(v - last - static_cast<float>(rate)) > 0.05f) ++jumps;
      last = v;
    }
  }
};

// A reference that arrives in late bursts of 1,000-3,000 samples against a reader taking 256 per block.
TEST(ReferenceRing, LateBurstsDeepenTheReaderAFewTimesAndThenFlowWithoutGaps) {
  ReferenceRing r;
  std::mt19937 rng(5);
  std::vector<float> block(256);
  int64_t due = 0;  // far-end samples that exist by now
  int64_t lagChanges = 0, lastChange = 0, lastLag = r.lagTarget(), underrunsAfter = 0;
  Continuity after;
  for (int64_t read = 0; read < 60 * 48000 / 256; ++read) {
    due += 256;
    const int64_t burst = std::uniform_int_distribution<int64_t>(1000, 3000)(rng);
    while (r.refWrite + burst <= due) writeCounting(r, burst);
    const int64_t before = r.underruns;
    r.readBlock(block.data());
    if (r.lagTarget() != lastLag) {
      ++lagChanges;
      lastChange = read;
      lastLag = r.lagTarget();
      underrunsAfter = 0;
      after = Continuity{};
      continue;
    }
    underrunsAfter += r.underruns - before;
    if (r.refPrimed) after.check(block, r.rate());
  }
  std::printf("bursts of 1000-3000 samples: %lld deepenings, the last after %.1f s, to %lld samples\n",
              static_cast<long long>(lagChanges), static_cast<double>(lastChange) * 256 / 48000,
              static_cast<long long>(r.lagTarget()));
  EXPECT_LE(lagChanges, 4);
  EXPECT_LT(lastChange, 10 * 48000 / 256);
  EXPECT_LE(r.lagTarget(), ReferenceRing::kMaxLag);
  EXPECT_EQ(underrunsAfter, 0);
  EXPECT_EQ(r.skips, 0);
  EXPECT_EQ(after.jumps, 0);
}

// The far end's clock 100 ppm fast (or slow), delivered in 10 ms chunks: the reader follows at a
// fractional rate, so its distance to the writer stays put instead of drifting until a jump.
TEST(ReferenceRing, FollowsAClockDifferenceWithoutJumps) {
  for (double ppm : {100.0, -100.0}) {
    SCOPED_TRACE(ppm);
    ReferenceRing r;
    std::vector<float> block(256);
    double due = 0.0;
    const int64_t from = 30 * 48000 / 256, reads = 150 * 48000 / 256;
    double worst = 0.0, baseline = 0.0, startPos = 0.0;
    int64_t lateUnderruns = 0;
    Continuity late;
    for (int64_t read = 0; read < reads; ++read) {
      due += 256.0 * (1.0 + ppm * 1e-6);
      while (r.refWrite + 480 <= static_cast<int64_t>(due)) writeCounting(r, 480);
      const int64_t before = r.underruns;
      r.readBlock(block.data());
      const double lag = static_cast<double>(r.refWrite) - r.readPosition();
      if (read == from) {
        baseline = lag;
        startPos = r.readPosition();
      }
      if (read <= from) continue;
      worst = std::max(worst, std::fabs(lag - baseline));
      lateUnderruns += r.underruns - before;
      late.check(block, r.rate());
    }
    const double meanRate = (r.readPosition() - startPos) / static_cast<double>((reads - from - 1) * 256);
    std::printf("clock %+.0f ppm: reader's mean rate %+.1f ppm, distance within %.0f samples\n", ppm,
                (meanRate - 1.0) * 1e6, worst);
    EXPECT_NEAR(meanRate, 1.0 + ppm * 1e-6, 3e-6);
    EXPECT_LT(worst, 480.0 + 32.0);  // the chunks' own ripple and a little, where 4.8 a second would add 576
    EXPECT_EQ(lateUnderruns, 0);
    EXPECT_EQ(r.skips, 0);
    EXPECT_EQ(late.jumps, 0);
  }
}

// The far end as the canceller's front hands it over: before each 10 ms block of the microphone, whatever
// the far end's clock has produced by then (in late bursts of about 40 ms where said). Within 5 s of
// reference the reader's rate is the clock difference, and stays so; bursts alone never make one up.
TEST(ReferenceRing, TakesUpAClockDifferenceWithinFiveSeconds) {
  const struct {
    double ppm;
    int64_t burst;
    double within;  // seconds of reference after which the rate is right
  } cases[] = {{100.0, 0, 5.0}, {-100.0, 0, 5.0}, {30.0, 0, 5.0}, {0.0, 1920, 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ppm << " ppm, bursts " << c.burst);
    ReferenceRing r;
    std::vector<float> block(256), chunk(4 * 1920, 0.1f);
    std::mt19937 rng(5);
    int64_t mic = 0, due = 0, pending = 0, worstFrom = -1;
    double worst = 0.0;
    for (int64_t n = 0; n < 30 * 100; ++n) {
      mic += 480;
      const auto produced = static_cast<int64_t>(std::floor(static_cast<double>(mic) * (1.0 + c.ppm * 1e-6)));
      if (c.burst == 0) {
        due = produced;
      } else {
        while (due + c.burst * 3 / 2 <= produced) {
          due += std::uniform_int_distribution<int64_t>(c.burst / 2, c.burst * 3 / 2)(rng);
        }
      }
      if (due > r.refWrite) r.write(chunk.data(), due - r.refWrite);
      for (pending += 480; pending >= 256; pending -= 256) {
        r.readBlock(block.data());
        if (static_cast<double>(mic) / 48000.0 < c.within) continue;
        const double error = std::fabs(r.rate() - 1.0 - c.ppm * 1e-6);
        if (error > worst) {
          worst = error;
          worstFrom = mic;
        }
      }
    }
    std::printf("clock %+.0f ppm, bursts %lld: rate within %.2f ppm of the truth from %.0f s on\n", c.ppm,
                static_cast<long long>(c.burst), worst * 1e6, c.within);
    EXPECT_LT(worst, 2e-6) << "at " << static_cast<double>(worstFrom) / 48000.0 << " s";
  }
}

}  // namespace
}  // namespace brevanta
