// The host's governor of a guest's camera quality: from how fast the guest's frames arrive and decode, it
// steps the guest's quality wish (long edge and kbit/s) down when pictures decode slowly and back up when
// they decode smoothly, with holds that keep the steps apart, and asks for a key frame when frames arrive
// but pictures do not. Pure: the host link feeds it the windowed counters and applies the decision.
#pragma once

#include <cstdint>
#include <mutex>

#include "link/feed_display.h"

namespace brevanta {

// Frames counted over windows of at least 2 s. The window is closed by whoever looks at it after 2 s,
// the counting thread or the governor, so a rate never outlives the frames that made it: when frames stop,
// the next look reads 0 instead of the last busy window's figure.
class FrameRateWindow {
public:
  static constexpr double kWindowSeconds = 2.0;
  // One frame at `now` (monotonic seconds).
  void count(double now);
  // The rate of the last closed window; closes the running one first when it is 2 s or older.
  double rate(double now);
  void reset();

private:
  void closeLocked(double now);
  std::mutex _m;
  uint64_t _frames = 0;
  double _windowAt = 0;
  double _rate = 0;
};

// One guest as the governor sees it in one pass.
struct GovernorInput {
  double now = 0;
  double liveSince = 0, holdUntil = 0, changedAt = 0, downAt = 0;
  double goodSince = 0, mediumSince = 0;
  double decodedFPS = 0, rtpFPS = 0;
  double reportedUpBps = 0;  // the guest's own report, 0 when none
  double upBps = 0;          // the host's measurement of what arrives from the guest
  int32_t requestEdge = 0, requestFPS = 0;  // the guest's personal request
  int32_t commonEdge = 0, commonFPS = 0;    // the request common to all guests
  QualityWish quality;
};

struct GovernorDecision {
  bool skip = false;            // not governed in this pass: nothing below applies
  bool askKeyFrame = false;     // frames arrive, pictures do not
  double goodSince = 0, mediumSince = 0;
  bool change = false;          // a new quality wish
  QualityWish quality;          // with the revision raised
  bool down = false;
  bool keyFrameAfterChange = false;
  int32_t uplinkKbps = 0, needKbps = 0;  // for the log line
};

GovernorDecision governCameraQuality(const GovernorInput& input);

}  // namespace brevanta
