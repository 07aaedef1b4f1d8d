// Keeps pictures that arrive far behind the present off the program screen. After a stall (the gateway
// stopped for a while, then resumed) the backlog that was held on the way arrives in one burst; showing it
// would replay the stall at high speed before the live picture, so it is dropped and the view jumps to
// the present.
//
// A picture's lateness is its arrival time minus its 90 kHz timestamp (in seconds, unwrapped). The least
// lateness of the recently shown pictures is the stream's present; a picture later than that by more than
// `staleSeconds` is stale. A run of stale pictures that keeps real-time pace for `resyncSeconds` is not a
// backlog being drained but the stream's new present (a timestamp jump), and is shown from then on.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace brevanta {

class StalePictureFilter {
public:
  struct Options {
    double staleSeconds = 1.0;
    double resyncSeconds = 1.0;
    size_t window = 300;  // shown pictures that make up the present (10 s at 30 fps)
  };
  StalePictureFilter() : StalePictureFilter(Options{}) {}
  explicit StalePictureFilter(Options options) : options_(options) {}

  // Whether the picture with this timestamp, arriving at `nowSeconds` (monotonic), is to be shown. Any
  // thread; pictures are taken in arrival order.
  bool take(uint32_t timestamp90k, double nowSeconds);
  uint64_t dropped() const;

private:
  struct Shown {
    uint64_t index;
    double lateness;
  };
  struct Run {
    double arrival;
    double timestamp;
  };

  const Options options_;
  mutable std::mutex m_;
  bool started_ = false;
  uint32_t lastTimestamp_ = 0;
  int64_t unwrapped_ = 0;      // 90 kHz ticks
  uint64_t shownCount_ = 0;
  std::deque<Shown> least_;    // increasing lateness: the front is the least in the window
  std::optional<Run> staleRun_;
  uint64_t dropped_ = 0;
};

}  // namespace brevanta
