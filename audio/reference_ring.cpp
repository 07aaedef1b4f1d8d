#include "audio/reference_ring.h"

#include <algorithm>

namespace brevanta {

namespace {
// The reader primes two blocks behind the writer, falls back to three behind when it lags by more
// than six blocks, and re-primes after running dry.
constexpr int64_t kPrimeLag = 512;
constexpr int64_t kMaxLag = 1536;
constexpr int64_t kResyncLag = 768;
}  // namespace

void ReferenceRing::write(const float* x, int64_t n) {
  for (int64_t i = 0; i < n; ++i) ring[static_cast<size_t>((refWrite + i) % kSize)] = x[i];
  refWrite += std::max<int64_t>(n, 0);
}

void ReferenceRing::readBlock(float* block) {
  const int64_t available = refWrite - refRead;
  if (refPrimed) {
    if (available <= kBlock - 1) {
      refPrimed = false;
      ++underruns;
      std::fill(block, block + kBlock, 0.0f);
      return;
    }
    if (available > kMaxLag) {
      refRead = refWrite - kResyncLag;
      ++skips;
    }
  } else {
    if (available < kPrimeLag) {
      std::fill(block, block + kBlock, 0.0f);
      return;
    }
    refPrimed = true;
    refRead = refWrite - kPrimeLag;
  }
  for (int64_t n = 0; n < kBlock; ++n) block[n] = ring[static_cast<size_t>((refRead + n) % kSize)];
  refRead += kBlock;
}

void ReferenceRing::skipUnread() {
  refPrimed = false;
  refRead = refWrite;
}

}  // namespace brevanta
