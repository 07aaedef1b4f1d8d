// Follows the clock difference between a writer on one clock and a reader on another: how fast the writer
// pulls away from a reader that reads at exactly the reader's clock, read as a rate at which the reader
// then takes the writer's samples (fractionally, between whole samples, never by jumping).
//
// The distance is low-passed twice against the ripple of chunked and bursty delivery and averaged over
// windows of 0.25 s; the slope of a line through the windows of the last 30 s is the clock difference,
// taken first after a few seconds and more precisely as the windows add up. Only the rate is corrected,
// never the place: a place that moves, even slowly, is an echo path that moves, which the filter cannot
// follow.
#pragma once

#include <cstdint>

namespace brevanta {

class DriftTracker {
public:
  static constexpr int64_t kStep = 256;      // reader samples between two observations
  static constexpr double kMaxDrift = 1e-3;  // fastest clock difference followed (1000 ppm)

  // Forgets the observations (the reader's place changed) but keeps the clock difference found so far.
  void restart();
  // Forgets the clock difference too (other clocks from now on).
  void forget();
  // One observation every kStep reader samples: how far the writer is ahead of a reader that reads at
  // exactly the reader's clock (from any origin kept since the restart), so that the correction taken
  // does not feed back.
  void observe(double ahead);

  double drift() const { return drift_; }  // writer samples per reader sample, minus one
  double rate() const;                     // writer samples to read per reader sample

private:
  static constexpr int kWindows = 120;
  int64_t steps_ = 0;  // observations since the (re)start
  double ahead1_ = 0.0;
  double ahead2_ = 0.0;
  double windowSum_ = 0.0;
  int64_t windowSteps_ = 0;
  double windowMeans_[kWindows] = {};
  int windowCount_ = 0;
  double drift_ = 0.0;
};

// Four-point Lagrange interpolation at t in [0, 1) between b and c (a before b, d after c).
inline float lagrangeAt(float a, float b, float c, float d, float t) {
  const float cm1 = -t * (t - 1.0f) * (t - 2.0f) / 6.0f;
  const float c0 = (t + 1.0f) * (t - 1.0f) * (t - 2.0f) / 2.0f;
  const float c1 = -(t + 1.0f) * t * (t - 2.0f) / 2.0f;
  const float c2 = (t + 1.0f) * t * (t - 1.0f) / 6.0f;
  return cm1 * a + c0 * b + c1 * c + c2 * d;
}

}  // namespace brevanta
