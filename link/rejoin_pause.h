// How long the owner of a link (the guest's session, the studio's host) waits before it replaces a link that
// was lost. A link whose media flowed is replaced at once. A gateway whose connection cannot be opened at all
// is most often restarting and back within seconds: it is tried again about every second, for a bounded
// time. A gateway that takes the connection but never the media gains nothing from being asked again at
// once, so each such loss waits longer than the last.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace brevanta {

enum class LinkLoss {
  carriedMedia,  // the link's media flowed before it was lost
  noMedia,       // the gateway took the connection, but no media flowed
  unreachable,   // the gateway's connection could not be opened
};

class RejoinPause {
public:
  struct Rules {
    std::chrono::nanoseconds unreachablePause = std::chrono::seconds(1);
    // How long an unreachable gateway is tried every `unreachablePause` before the waits grow.
    std::chrono::nanoseconds unreachableFor = std::chrono::seconds(60);
    // The growing waits: 1 s, doubled for each loss in a row, never longer than this.
    std::chrono::nanoseconds longest = std::chrono::seconds(10);
  };

  RejoinPause() = default;
  explicit RejoinPause(Rules rules) : rules_(rules) {}

  // The wait after a loss at `nowNanos` (monotonic).
  std::chrono::nanoseconds after(LinkLoss loss, int64_t nowNanos);
  // A new session: nothing of the last one counts.
  void reset();

private:
  std::chrono::nanoseconds growing();

  Rules rules_;
  int losses_ = 0;  // growing waits in a row
  std::optional<int64_t> unreachableSince_;
};

}  // namespace brevanta
