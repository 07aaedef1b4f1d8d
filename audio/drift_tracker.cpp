#include "audio/drift_tracker.h"

#include <algorithm>
#include <cmath>

namespace brevanta {

namespace {

// Observations come every 256 reader samples, 187.5 a second at 48 kHz.
constexpr double kSmoothSteps = 47.0;  // each of the two low-passes: 0.25 s
constexpr int64_t kSettleSteps = 47;   // 0.25 s whose plain mean starts the low-passes
constexpr int64_t kWarmSteps = 94;     // 0.5 s in which the low-passes forget where they started
constexpr int64_t kWindowSteps = 47;   // 0.25 s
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

}  // namespace

void DriftTracker::restart() {
  steps_ = 0;
  windowSum_ = 0.0;
  windowSteps_ = 0;
  windowCount_ = 0;
}

void DriftTracker::forget() {
  restart();
  drift_ = 0.0;
}

double DriftTracker::rate() const { return std::fabs(drift_) < kDeadBand ? 1.0 : 1.0 + drift_; }

void DriftTracker::observe(double ahead) {
  if (steps_++ < kSettleSteps) {
    windowSum_ += ahead;
    return;
  }
  if (steps_ == kSettleSteps + 1) {
    ahead1_ = windowSum_ / static_cast<double>(kSettleSteps);
    ahead2_ = ahead1_;
    windowSum_ = 0.0;
  }
  ahead1_ += (ahead - ahead1_) / kSmoothSteps;
  ahead2_ += (ahead1_ - ahead2_) / kSmoothSteps;
  if (steps_ <= kSettleSteps + kWarmSteps) return;
  windowSum_ += ahead2_;
  if (++windowSteps_ < kWindowSteps) return;

  if (windowCount_ == kWindows) {
    std::copy(windowMeans_ + 1, windowMeans_ + kWindows, windowMeans_);
    --windowCount_;
  }
  windowMeans_[windowCount_++] = windowSum_ / static_cast<double>(kWindowSteps);
  windowSum_ = 0.0;
  windowSteps_ = 0;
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
  drift_ = std::clamp(slope / static_cast<double>(kWindowSteps * kStep), -kMaxDrift, kMaxDrift);
}

}  // namespace brevanta
