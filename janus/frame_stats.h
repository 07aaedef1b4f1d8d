// Frame rate, bitrate and biggest frame of one video stream, logged every five seconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/clock.h"

namespace brevanta::janus {

class FrameStats {
public:
  static constexpr double kWindowSeconds = 5.0;

  // `label` names the direction in the log line: "sent" or "received".
  explicit FrameStats(std::string label, const Clock& clock = Clock::system());

  // Counts one frame; the frame that closes a window of 5 s or more is counted in it, and the window's
  // line "video <label>: ..." goes to the log.
  void add(size_t bytes);

private:
  const std::string label_;
  const Clock& clock_;
  std::mutex mutex_;
  int64_t windowStart_ = 0;  // monotonic nanoseconds; 0: no frame yet
  uint64_t frames_ = 0;
  uint64_t bytes_ = 0;
  uint64_t biggest_ = 0;
};

}  // namespace brevanta::janus
