/*
 * Turns the power of audio chunks into a microphone gain. The reference side keeps decayed
 * averages of the far end under a mutex; the microphone side copies two of them, scales them by
 * the learned coupling and compares its own averages with the result. That yields a target of 1 or
 * 0.125, which `process` approaches by a ramp, while `observe` updates the same decision state and
 * leaves gain and samples alone. The microphone-side fields have no lock here, so their callers
 * must take turns.
 */
#include "audio/echo_gate.h"

#include <algorithm>
#include <cmath>

namespace brevanta {

namespace {

// Time constants in samples at 48 kHz.
constexpr float kSlow = 19200.0f;  // 400 ms
constexpr float kFast = 1440.0f;   // 30 ms
constexpr float kPeak = 14400.0f;  // 300 ms

constexpr float kQuietRef = 4e-6f;
constexpr int64_t kLearnAfter = 28800;   // 600 ms of active reference
constexpr int64_t kCloseAfter = 96000;   // 2 s of active reference
constexpr int64_t kTalkHold = 14400;     // 300 ms
constexpr float kClosedGain = 0.125f;    // about -18 dB
constexpr float kCouplingFloor = 1e-6f;

// Weight the old average keeps after n samples. Two chunks of 480 weigh it as one of 960 does, so
// the averages depend on time, not on chunk size.
float decay(int64_t n, float tau) { return std::exp(-static_cast<float>(n) / tau); }
void smooth(float& a, float p, float alpha) { a = p * (1.0f - alpha) + a * alpha; }

}  // namespace

void EchoGate::feedReference(int64_t n, float p) {
  if (n <= 0 || !std::isfinite(p)) return;
  std::lock_guard<std::mutex> g(lock_);
  smooth(refSlow_, p, decay(n, kSlow));
  smooth(refFast_, p, decay(n, kFast));
  // Rises at once with the fast average and falls over 300 ms, so echo trailing a loud passage is
  // still measured against it.
  refPeak_ = std::max(refFast_, decay(n, kPeak) * refPeak_);
}

namespace {
float meanSquare(const float* x, int64_t n) {
  float sum = 0.0f;
  for (int64_t i = 0; i < n; ++i) sum += x[i] * x[i];
  return sum / static_cast<float>(n);
}
}  // namespace

void EchoGate::process(float* x, int64_t n) {
  if (n <= 0) return;
  const float p = meanSquare(x, n);
  if (!std::isfinite(p)) return;
  const float target = decide(p, n);

  const float g0 = gain_;
  // Closing from 1 ends the first chunk at 1 - 0.875 * 0.3 = 0.7375; opening covers half the gap.
  const float g1 = g0 + (target - g0) * (target < g0 ? 0.3f : 0.5f);
  gain_ = g1;
  const float slope = (g1 - g0) / static_cast<float>(n);
  for (int64_t k = 0; k < n; ++k) x[k] *= g0 + static_cast<float>(k + 1) * slope;
}

void EchoGate::observe(const float* x, int64_t n) {
  if (n <= 0) return;
  const float p = meanSquare(x, n);
  if (std::isfinite(p)) decide(p, n);
}

float EchoGate::decide(float p, int64_t n) {
  float refSlow, refPeak;
  {
    std::lock_guard<std::mutex> g(lock_);
    refSlow = refSlow_;
    refPeak = refPeak_;
  }
  const float as = decay(n, kSlow);
  smooth(micSlow_, p, as);
  smooth(micFast_, p, decay(n, kFast));

  float target = 1.0f;
  bool talk = false;
  if (refSlow <= kQuietRef) {
    holdSamples_ = std::max<int64_t>(holdSamples_ - n, 0);
  } else {
    activeSamples_ += n;
    const float v = micSlow_ / refSlow;
    // Down quickly towards what this chunk shows, up slowly (E dB per second) and never above it.
    const auto trackDown = [&] {
      coupling_ = std::max(kCouplingFloor, coupling_ + 4.0f * (1.0f - as) * (v - coupling_));
    };
    const auto grow = [&](float e) {
      const float perSecond = std::pow(10.0f, e / 10.0f * static_cast<float>(n) / 48000.0f);
      coupling_ = std::max(kCouplingFloor, std::min(coupling_ * perSecond, v));
    };
    // Zero means nothing learned yet; the floor in both updates keeps a learned value from
    // reaching it again.
    if (coupling_ == 0.0f) {
      if (activeSamples_ > kLearnAfter) coupling_ = v;
    } else if (micSlow_ > 4.0f * coupling_ * refSlow) {
      talk = true;
      if (coupling_ > v) trackDown();
      else grow(1.0f);
    } else {
      const bool fastTalk = micFast_ > 8.0f * coupling_ * std::max(refSlow, refPeak);
      if (coupling_ > v) trackDown();
      else grow(fastTalk ? 1.0f : 3.0f);
      talk = fastTalk;
    }
    if (talk) {
      holdSamples_ = kTalkHold;
    } else {
      const int64_t h = holdSamples_ - n;
      holdSamples_ = std::max<int64_t>(h, 0);
      // After a hold of 14,400, the thirtieth 480-sample chunk without talk gives h = 0 and may
      // close.
      if (coupling_ > 0.0f && activeSamples_ > kCloseAfter && h <= 0) target = kClosedGain;
    }
  }
  lastFarEndOnly_ = refSlow > kQuietRef && !talk && holdSamples_ == 0;
  return target;
}

void EchoGate::reset() {
  {
    std::lock_guard<std::mutex> g(lock_);
    refSlow_ = 0.0f;
    refFast_ = 0.0f;
    refPeak_ = 0.0f;
  }
  micSlow_ = 0.0f;
  micFast_ = 0.0f;
  coupling_ = 0.0f;
  activeSamples_ = 0;
  holdSamples_ = 0;
  gain_ = 1.0f;
  lastFarEndOnly_ = false;
}

}  // namespace brevanta
