// A streaming sample-rate converter that keeps its filter state between buffers, so that a signal cut
// into buffers comes out as if converted in one piece (no clicks at the seams, no drift).
#pragma once

#include <cstdint>
#include <vector>

struct SpeexResamplerState_;

namespace brevanta {

class StreamResampler {
public:
  // Interleaved float frames of `channels` channels from `fromRate` to `toRate`.
  StreamResampler(int channels, uint32_t fromRate, uint32_t toRate, int quality = 5);
  ~StreamResampler();
  StreamResampler(const StreamResampler&) = delete;
  StreamResampler& operator=(const StreamResampler&) = delete;

  bool valid() const { return state_ != nullptr; }
  uint32_t fromRate() const { return from_; }
  uint32_t toRate() const { return to_; }
  // Converts all `frames` frames of `in`, replacing `out` with what comes out (interleaved).
  void process(const float* in, int64_t frames, std::vector<float>& out);

private:
  SpeexResamplerState_* state_ = nullptr;
  int channels_;
  uint32_t from_;
  uint32_t to_;
};

}  // namespace brevanta
