#include "audio/reference_ring.h"

#include <gtest/gtest.h>

#include <vector>

namespace brevanta {
namespace {

// Writes samples whose value is their running index, so a block shows where it was read from.
void writeCounting(ReferenceRing& r, int64_t n) {
  std::vector<float> x(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) x[i] = static_cast<float>(r.refWrite + i);
  r.write(x.data(), n);
}

struct RingCase {
  const char* what;
  int64_t primeWith;      // written before a first read that primes (0: no priming read)
  int64_t thenWrite;      // written before the read under test
  bool primedAfter;
  float firstSample;      // -1 for a block of zeros
  int64_t underruns;
  int64_t skips;
};

TEST(ReferenceRing, ReaderPrimesUnderrunsAndResyncs) {
  const RingCase cases[] = {
      {"fewer than two blocks: zeros, nothing counted", 0, 511, false, -1, 0, 0},
      {"two blocks prime two behind the writer", 0, 512, true, 0, 0, 0},
      {"primed late reads the newest two blocks", 0, 5000, true, 5000 - 512, 0, 0},
      {"one block available is read", 512, 0, true, 256, 0, 0},
      {"255 available underruns and unprimes", 512, -1, false, -1, 1, 0},
      {"1536 behind is still read in place", 512, 1280, true, 256, 0, 0},
      {"1537 behind jumps to 768 behind", 512, 1281, true, 512 + 1281 - 768, 0, 1},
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
    if (c.firstSample < 0) {
      for (float v : block) ASSERT_EQ(v, 0.0f);
    } else {
      for (int64_t n = 0; n < 256; ++n) ASSERT_EQ(block[n], c.firstSample + static_cast<float>(n)) << n;
    }
  }
}

TEST(ReferenceRing, RePrimesAfterAnUnderrunAndReadsAcrossTheWrap) {
  ReferenceRing r;
  std::vector<float> block(256);
  writeCounting(r, ReferenceRing::kSize - 300);
  r.readBlock(block.data());  // primes 512 behind
  r.readBlock(block.data());
  r.readBlock(block.data());  // nothing left: underrun
  EXPECT_EQ(r.underruns, 1);
  EXPECT_FALSE(r.refPrimed);
  writeCounting(r, 600);  // crosses the end of the ring
  r.readBlock(block.data());
  EXPECT_TRUE(r.refPrimed);
  const float first = static_cast<float>(r.refWrite - 512);
  for (int64_t n = 0; n < 256; ++n) ASSERT_EQ(block[n], first + static_cast<float>(n)) << n;
  EXPECT_EQ(r.underruns, 1);
}

TEST(ReferenceRing, SkipUnreadForgetsTheBacklog) {
  ReferenceRing r;
  std::vector<float> block(256, 1.0f);
  writeCounting(r, 4000);
  r.skipUnread();
  EXPECT_EQ(r.refRead, r.refWrite);
  r.readBlock(block.data());
  for (float v : block) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(r.underruns, 0);
}

}  // namespace
}  // namespace brevanta
