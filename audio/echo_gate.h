// An optional attenuator behind the audio-processing module: it learns how strongly the far end
// still leaks into the processed microphone, lowers the microphone to 0.125 while only the far end
// plays, and opens at once (holding open for 300 ms) when the guest talks.
#pragma once

#include <cstdint>
#include <mutex>

namespace brevanta {

class EchoGate {
public:
  // Far-end chunk of n samples with mean square p; on the reference threads.
  void feedReference(int64_t n, float p);
  // Attenuates n processed microphone samples in place; under the canceller's `stateLock`.
  void process(float* x, int64_t n);
  // The same decisions on n processed microphone samples without attenuating them: used to tell
  // far-end-only stretches apart while the gate itself is off.
  void observe(const float* x, int64_t n);
  void reset();

  // The last chunk had the far end playing and no talk detected.
  bool lastFarEndOnly() const { return lastFarEndOnly_; }

  // Microphone-side state, for inspection under the same `stateLock`.
  float gain() const { return gain_; }
  float coupling() const { return coupling_; }
  int64_t activeSamples() const { return activeSamples_; }
  int64_t holdSamples() const { return holdSamples_; }

private:
  // Updates the state for a chunk of mean square p and returns the gain target.
  float decide(float p, int64_t n);

  std::mutex lock_;  // guards the three reference averages
  float refSlow_ = 0.0f;
  float refFast_ = 0.0f;
  float refPeak_ = 0.0f;
  float micSlow_ = 0.0f;
  float micFast_ = 0.0f;
  float coupling_ = 0.0f;
  int64_t activeSamples_ = 0;
  int64_t holdSamples_ = 0;
  float gain_ = 1.0f;
  bool lastFarEndOnly_ = false;
};

}  // namespace brevanta
