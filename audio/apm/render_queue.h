// The far-end queue of the audio-processing bridge: cuts chunks of any length into 480-sample frames on
// the real-time render thread. Its storage is reserved once and never grows: a stalled module cannot make
// it grow without limit, and the render thread never allocates.
#pragma once

#include <cstddef>
#include <vector>

namespace brevanta {

class RenderQueue {
public:
  static constexpr size_t kFrame = 480;
  // Above this many queued samples only the newest kKeep are kept.
  static constexpr size_t kCap = 48000;
  static constexpr size_t kKeep = 24000;

  RenderQueue();

  // Appends the chunk (non-finite samples as 0), then hands every whole frame to onFrame in order and
  // keeps the remainder (fewer than kFrame samples).
  template <typename OnFrame>
  void push(const float* x, size_t n, OnFrame&& onFrame) {
    append(x, n);
    size_t used = 0;
    for (; samples_.size() - used >= kFrame; used += kFrame) {
      onFrame(samples_.data() + used);
    }
    dropFront(used);
  }

  size_t size() const { return samples_.size(); }
  size_t capacity() const { return samples_.capacity(); }
  void clear() { samples_.clear(); }

private:
  void append(const float* x, size_t n);
  void dropFront(size_t n);

  std::vector<float> samples_;
};

// Appends x to fifo with NaN and infinities replaced by 0.
void appendFinite(std::vector<float>& fifo, const float* x, size_t n);

}  // namespace brevanta
