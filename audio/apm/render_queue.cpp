#include "audio/apm/render_queue.h"

#include <cmath>

namespace brevanta {

void appendFinite(std::vector<float>& fifo, const float* x, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    fifo.push_back(std::isfinite(x[i]) ? x[i] : 0.0f);
  }
}

RenderQueue::RenderQueue() { samples_.reserve(kCap); }

void RenderQueue::append(const float* x, size_t n) {
  // Between pushes fewer than kFrame samples wait, so only a chunk longer than kKeep can pass the cap, and
  // the newest kKeep samples are then all its own.
  static_assert(kCap - kFrame >= kKeep);
  if (samples_.size() + n <= kCap) {
    appendFinite(samples_, x, n);
  } else {
    samples_.clear();
    appendFinite(samples_, x + (n - kKeep), kKeep);
  }
}

void RenderQueue::dropFront(size_t n) {
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace brevanta
