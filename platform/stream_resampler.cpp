/*
 * Converts interleaved float blocks from one sample rate to another, keeping one speex state
 * across calls so that consecutive blocks join up. Each `process` call replaces the contents of
 * `out`; without a state or input it leaves it empty.
 */
#include "platform/stream_resampler.h"

#include <speex/speex_resampler.h>

#include <cstddef>

namespace brevanta {

StreamResampler::StreamResampler(int channels, uint32_t fromRate, uint32_t toRate, int quality)
    : channels_(channels), from_(fromRate), to_(toRate) {
  if (channels < 1 || fromRate == 0 || toRate == 0) return;
  int err = 0;
  state_ = speex_resampler_init(static_cast<spx_uint32_t>(channels), fromRate, toRate, quality, &err);
  if (err != RESAMPLER_ERR_SUCCESS && state_) {
    speex_resampler_destroy(state_);
    state_ = nullptr;
  }
  // Without this the first buffer would start with the filter's zero-filled history.
  if (state_) speex_resampler_skip_zeros(state_);
}

StreamResampler::~StreamResampler() {
  if (state_) speex_resampler_destroy(state_);
}

void StreamResampler::process(const float* in, int64_t frames, std::vector<float>& out) {
  out.clear();
  if (!state_ || frames <= 0) return;
  // 480 frames from 44100 to 48000 Hz give 522 and 64 spare, 586, since the output per call varies
  // with what the filter holds.
  const int64_t capacity = frames * to_ / from_ + 64;
  out.resize(static_cast<size_t>(capacity * channels_));
  int64_t used = 0, made = 0;
  while (used < frames && made < capacity) {
    spx_uint32_t inLen = static_cast<spx_uint32_t>(frames - used);
    spx_uint32_t outLen = static_cast<spx_uint32_t>(capacity - made);
    speex_resampler_process_interleaved_float(state_, in + used * channels_, &inLen, out.data() + made * channels_,
                                              &outLen);
    // With no input taken and no output made, another round would change nothing and the loop
    // would not end.
    if (inLen == 0 && outLen == 0) break;
    used += inLen;
    made += outLen;
  }
  out.resize(static_cast<size_t>(made * channels_));
}

}  // namespace brevanta
