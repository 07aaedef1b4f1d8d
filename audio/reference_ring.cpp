#include "audio/reference_ring.h"

#include <algorithm>
#include <cmath>

namespace brevanta {

namespace {

// Deepening leaves this much room beyond the worst shortfall seen.
constexpr int64_t kDeepenMargin = 256;

}  // namespace

void ReferenceRing::write(const float* x, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    ring[static_cast<size_t>((refWrite + i) % kSize)] = std::isfinite(x[i]) ? x[i] : 0.0f;
  }
  refWrite += std::max<int64_t>(n, 0);
}

void ReferenceRing::prime() {
  refPrimed = true;
  refRead = refWrite - lagTarget_;
  readFrac_ = 0.0;
  starving_ = false;
  restartDriftTracking();
}

void ReferenceRing::restartDriftTracking() {
  drift_.restart();
  driftReads_ = 0;
  rate_ = drift_.rate();
}

void ReferenceRing::deepen() {
  // Bursts vary: half as much again as the worst shortfall so far saves most of the later shifts.
  const int64_t wanted = lagTarget_ + worstMissing_ * 3 / 2 + kDeepenMargin;
  const int64_t deeper = std::min(kMaxLag, (wanted + 63) / 64 * 64);
  if (deeper <= lagTarget_) return;
  refRead -= deeper - lagTarget_;
  lagTarget_ = deeper;
  restartDriftTracking();
}

void ReferenceRing::readBlock(float* block) {
  if (!refPrimed) {
    if (refWrite - refRead < lagTarget_) {
      std::fill(block, block + kBlock, 0.0f);
      return;
    }
    prime();
  } else {
    const int64_t available = refWrite - refRead;
    if (available < -kStallAhead) {
      // Not late but stopped: start again where the writer resumes, at the same distance as before.
      refPrimed = false;
      starving_ = false;
      refRead = refWrite;
      std::fill(block, block + kBlock, 0.0f);
      return;
    }
    if (available > 3 * lagTarget_) {
      refRead = refWrite - lagTarget_ * 3 / 2;
      readFrac_ = 0.0;
      ++skips;
      restartDriftTracking();
    }
  }

  const bool exact = readFrac_ == 0.0 && rate_ == 1.0;
  // The interpolation's look-ahead of two samples is not counted: it matters only at the very edge.
  const int64_t last = refRead + static_cast<int64_t>(std::floor(readFrac_ + rate_ * (kBlock - 1)));
  const int64_t missing = last + 1 - refWrite;
  if (missing > 0) {
    if (!starving_) {
      starving_ = true;
      ++underruns;
      worstMissing_ = 0;
    }
    worstMissing_ = std::max(worstMissing_, missing);
  } else if (starving_) {
    // The reference came after all, only late: sit deeper so that the next burst is in time.
    starving_ = false;
    deepen();
  }

  // What has not arrived (or was overwritten long ago) reads as silence.
  const auto at = [this](int64_t i) {
    return i < refWrite && i >= refWrite - kSize && i >= 0 ? ring[static_cast<size_t>(i % kSize)] : 0.0f;
  };
  if (exact) {
    for (int64_t n = 0; n < kBlock; ++n) block[n] = at(refRead + n);
    refRead += kBlock;
  } else {
    for (int64_t n = 0; n < kBlock; ++n) {
      const double pos = readFrac_ + rate_ * static_cast<double>(n);
      const double whole = std::floor(pos);
      const int64_t i = refRead + static_cast<int64_t>(whole);
      block[n] = lagrangeAt(at(i - 1), at(i), at(i + 1), at(i + 2), static_cast<float>(pos - whole));
    }
    const double end = readFrac_ + rate_ * static_cast<double>(kBlock);
    const double whole = std::floor(end);
    refRead += static_cast<int64_t>(whole);
    readFrac_ = end - whole;
  }
  // While the reference is missing the distance says nothing about the clocks.
  if (!starving_) {
    if (driftReads_ == 0) nominalStart_ = readPosition();
    drift_.observe(static_cast<double>(refWrite) - (nominalStart_ + static_cast<double>(driftReads_++ * kBlock)));
    rate_ = drift_.rate();
  }
}

void ReferenceRing::skipUnread() {
  refPrimed = false;
  refRead = refWrite;
  readFrac_ = 0.0;
  starving_ = false;
  restartDriftTracking();
}

}  // namespace brevanta
