/*
 * Sums frames and bytes under one mutex until a frame comes five seconds or more after the window
 * opened, then formats the rates and starts the next window at that frame's time.
 */
#include "janus/frame_stats.h"

#include <cstdio>
#include <utility>

#include "janus/log.h"

namespace brevanta::janus {

FrameStats::FrameStats(std::string label, const Clock& clock) : label_(std::move(label)), clock_(clock) {}

void FrameStats::add(size_t bytes) {
  char line[160];
  {
    std::lock_guard lock(mutex_);
    const int64_t now = clock_.nowNanos();
    if (windowStart_ == 0) windowStart_ = now;
    ++frames_;
    bytes_ += bytes;
    if (bytes > biggest_) biggest_ = bytes;
    const double elapsed = static_cast<double>(now - windowStart_) * 1e-9;
    if (elapsed < kWindowSeconds) return;
    std::snprintf(line, sizeof line, "video %s: %.1f frames/s, %.2f Mbps, biggest frame %zu KB", label_.c_str(),
                  static_cast<double>(frames_) / elapsed, static_cast<double>(bytes_) * 8.0 / elapsed / 1e6,
                  static_cast<size_t>(biggest_ / 1024));
    windowStart_ = now;
    frames_ = 0;
    bytes_ = 0;
    biggest_ = 0;
  }
  // Called with the mutex released: under it, a sink that calls add on this object would lock the
  // mutex twice.
  log(line);
}

}  // namespace brevanta::janus
