#include "audio/reference_ring.h"

#include <algorithm>
#include <cmath>

namespace brevanta {

namespace {

// Reads come every 256 microphone samples, 187.5 a second.
constexpr double kSmoothReads = 47.0;    // each of the two low-passes: 0.25 s
constexpr int64_t kSettleReads = 94;     // 0.5 s whose plain mean starts the low-passes
constexpr int64_t kWarmReads = 141;      // 0.75 s in which the low-passes forget where they started
constexpr int64_t kWindowReads = 47;     // 0.25 s
// A first rate after 3.25 s: enough windows for a line whose slope can be told from their scatter.
constexpr int kMinWindows = 8;
// A slope is taken only when it stands out of the scatter of the window means by this many standard
// errors: a rate that is slightly wrong moves the echo path as much as no correction at all. The bar is
// high because neighbouring windows are not independent (the low-passes and a late burst spread one
// disturbance over several), which makes the scatter look smaller than it is: bursts of 40 ms alone reach
// 13 standard errors in the first seconds, a clock difference of 100 ppm in 10 ms chunks over 500.
constexpr double kSignificance = 25.0;
// Below 1 ppm (3 samples a minute) the reader keeps copying whole samples.
constexpr double kDeadBand = 1e-6;
// Deepening leaves this much room beyond the worst shortfall seen.
constexpr int64_t kDeepenMargin = 256;

double rateFor(double drift) { return std::fabs(drift) < kDeadBand ? 1.0 : 1.0 + drift; }

float lagrange(float a, float b, float c, float d, float t) {
  const float cm1 = -t * (t - 1.0f) * (t - 2.0f) / 6.0f;
  const float c0 = (t + 1.0f) * (t - 1.0f) * (t - 2.0f) / 2.0f;
  const float c1 = -(t + 1.0f) * t * (t - 2.0f) / 2.0f;
  const float c2 = (t + 1.0f) * t * (t - 1.0f) / 6.0f;
  return cm1 * a + c0 * b + c1 * c + c2 * d;
}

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
  driftReads_ = 0;
  windowSum_ = 0.0;
  windowReads_ = 0;
  windowCount_ = 0;
  rate_ = rateFor(drift_);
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
      block[n] = lagrange(at(i - 1), at(i), at(i + 1), at(i + 2), static_cast<float>(pos - whole));
    }
    const double end = readFrac_ + rate_ * static_cast<double>(kBlock);
    const double whole = std::floor(end);
    refRead += static_cast<int64_t>(whole);
    readFrac_ = end - whole;
  }
  // While the reference is missing the distance says nothing about the clocks.
  if (!starving_) trackDrift();
}

void ReferenceRing::trackDrift() {
  // Measured against a reader at exactly the microphone's rate, so the correction does not feed back.
  if (driftReads_ == 0) nominalStart_ = readPosition();
  const double ahead = static_cast<double>(refWrite) - (nominalStart_ + static_cast<double>(driftReads_ * kBlock));
  if (driftReads_++ < kSettleReads) {
    windowSum_ += ahead;
    return;
  }
  if (driftReads_ == kSettleReads + 1) {
    ahead1_ = windowSum_ / static_cast<double>(kSettleReads);
    ahead2_ = ahead1_;
    windowSum_ = 0.0;
  }
  ahead1_ += (ahead - ahead1_) / kSmoothReads;
  ahead2_ += (ahead1_ - ahead2_) / kSmoothReads;
  if (driftReads_ <= kSettleReads + kWarmReads) return;
  windowSum_ += ahead2_;
  if (++windowReads_ < kWindowReads) return;

  if (windowCount_ == kDriftWindows) {
    std::copy(windowMeans_ + 1, windowMeans_ + kDriftWindows, windowMeans_);
    --windowCount_;
  }
  windowMeans_[windowCount_++] = windowSum_ / static_cast<double>(kWindowReads);
  windowSum_ = 0.0;
  windowReads_ = 0;
  if (windowCount_ < kMinWindows) return;
  // Least-squares slope through the window means, in samples per window.
  const double n = windowCount_;
  double st = 0, sy = 0, stt = 0, sty = 0;
  for (int j = 0; j < windowCount_; ++j) {
    st += j;
    sy += windowMeans_[j];
    stt += static_cast<double>(j) * j;
    sty += j * windowMeans_[j];
  }
  const double slope = (n * sty - st * sy) / (n * stt - st * st);
  const double intercept = (sy - slope * st) / n;
  double residual = 0.0;
  for (int j = 0; j < windowCount_; ++j) {
    const double e = windowMeans_[j] - intercept - slope * j;
    residual += e * e;
  }
  const double spread = stt - st * st / n;
  const double stdError = std::sqrt(residual / std::max(n - 2.0, 1.0) / spread);
  if (std::fabs(slope) < kSignificance * stdError) return;
  drift_ = std::clamp(slope / static_cast<double>(kWindowReads * kBlock), -kMaxDrift, kMaxDrift);
  rate_ = rateFor(drift_);
}

void ReferenceRing::skipUnread() {
  refPrimed = false;
  refRead = refWrite;
  readFrac_ = 0.0;
  starving_ = false;
  restartDriftTracking();
}

}  // namespace brevanta
