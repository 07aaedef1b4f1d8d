/*
 * Measures frame rates over windows and decides, one pass at a time, whether a guest's camera
 * quality should change. governCameraQuality fills in missing requests, leaves out guests it
 * cannot judge, sorts the decoding rate into bands and then proposes a step down or up. It keeps
 * no state: the starts of the smooth and medium stretches come in with the input and go out with
 * the decision, so the caller must carry them into the next pass. FrameRateWindow does hold state,
 * guarded by its mutex.
 */
#include "link/camera_quality_governor.h"

#include <algorithm>
#include <vector>

#include "link/camera_budget.h"
#include "link/host_program_budget.h"

namespace brevanta {

namespace {

constexpr double kLiveSeconds = 4.0;
constexpr double kMinRtpFPS = 0.5;
constexpr double kStalledFPS = 6.0;
constexpr double kRtpArrivingFPS = 5.0;
constexpr double kOwnUplinkBottleneckBps = 200'000;
constexpr double kStepSeconds = 2.0;
constexpr double kMediumSeconds = 4.0;
constexpr double kSmoothSeconds = 2.5;
constexpr double kAfterDownSeconds = 8.0;
constexpr int32_t kFloorKbps = 300;
constexpr int32_t kMaxKbps = 20'000;
constexpr double kMaxLinkBps = kMaxSensibleRemb;

struct Change {
  bool made = false;
  int32_t edge = 0, kbps = 0;
};

// Long edges in descending order without duplicates: 1920 gives 1920, 1280, 960, 640. A request of
// 320 or less gets no ladder, as its edge is not reduced.
std::vector<int32_t> ladderFor(int32_t requested) {
  std::vector<int32_t> ladder;
  if (requested <= 320) return ladder;
  ladder.push_back(requested);
  for (int32_t step : {2560, 1920, 1280, 960, 640}) {
    const int32_t edge = std::min(requested, step);
    if (std::find(ladder.begin(), ladder.end(), edge) == ladder.end()) ladder.push_back(edge);
  }
  return ladder;
}

// From 402 upwards three quarters is above 300 (402 gives 301); below that the floor is returned,
// even for a value that is itself under 300.
int32_t threeQuarters(int32_t value) { return value < 402 ? kFloorKbps : value * 3 / 4; }

}  // namespace

void FrameRateWindow::count(double now) {
  std::lock_guard lock(_m);
  if (_windowAt == 0) _windowAt = now;
  ++_frames;
  closeLocked(now);
}

double FrameRateWindow::rate(double now) {
  std::lock_guard lock(_m);
  closeLocked(now);
  return _rate;
}

void FrameRateWindow::reset() {
  std::lock_guard lock(_m);
  _frames = 0;
  _windowAt = 0;
  _rate = 0;
}

// The caller must hold _m. A _windowAt of 0 means that no window is open. Dividing by the real
// span keeps a late look correct: 41 frames over 2.05 s give 20. The next window opens at once,
// even with no frames, which lets the rate fall to 0.
void FrameRateWindow::closeLocked(double now) {
  if (_windowAt == 0) return;
  const double span = now - _windowAt;
  if (span < kWindowSeconds) return;
  _rate = static_cast<double>(_frames) / span;
  _frames = 0;
  _windowAt = now;
}

GovernorDecision governCameraQuality(const GovernorInput& in) {
  GovernorDecision out;
  out.goodSince = in.goodSince;
  out.mediumSince = in.mediumSince;
  const double now = in.now;
  const double D = in.decodedFPS;

  const int32_t E = in.requestEdge > 0 ? in.requestEdge : in.commonEdge > 0 ? in.commonEdge : 1920;
  const int32_t R = in.requestFPS > 0 ? in.requestFPS : in.commonFPS > 0 ? in.commonFPS : 30;
  // A wish above the present request counts as the request, so a lowered request takes effect in
  // the arithmetic at once.
  const int32_t F = std::min(E, in.quality.edge > 0 ? in.quality.edge : E);
  const int32_t C = in.quality.kbps > 0 ? in.quality.kbps : 500;
  const int32_t N = pictureNeedKbps(F, R);
  // The guest's figures come from its display: any real number it cares to write. Bounded to what a link
  // can carry, they keep the integer arithmetic below defined.
  const double reportedUp = std::clamp(in.reportedUpBps, 0.0, kMaxLinkBps);
  const double measuredUp = std::clamp(in.upBps, 0.0, kMaxLinkBps);
  const int32_t U = reportedUp > 0 ? static_cast<int32_t>(reportedUp / 1000)
                    : measuredUp > 0 ? static_cast<int32_t>(measuredUp / 1000)
                                     : 0;
  out.uplinkKbps = U;
  out.needKbps = N;

  const bool ownUplinkSlow = reportedUp > 0 && reportedUp < kOwnUplinkBottleneckBps;
  if (now - in.liveSince < kLiveSeconds || now < in.holdUntil || in.rtpFPS < kMinRtpFPS ||
      (D < kStalledFPS && ownUplinkSlow)) {
    // The stretch starts were copied above, so a skipped pass neither ends nor restarts them.
    out.skip = true;
    return out;
  }
  out.askKeyFrame = D < kStalledFPS && in.rtpFPS > kRtpArrivingFPS;

  const std::vector<int32_t> ladder = ladderFor(E);
  auto stepDown = [&]() -> Change {
    if (now - in.changedAt < kStepSeconds) return {};
    int32_t next = C <= 550 ? kFloorKbps : C - 250;
    if (D < 12) next = std::min(next, threeQuarters(C));
    if (U > 0) next = std::min(next, threeQuarters(U));
    // The bitrate may fall to two fifths of the picture's need before the edge is reduced: a need
    // of 4354 gives a floor of 1741. From 1800 with D at 10 the next figure would be 1350, so the
    // edge drops instead.
    const int32_t floor = std::max(N * 2 / 5, kFloorKbps);
    if (next >= floor && next < C - 50) return {true, F, next};
    if (F <= 640) return next < C - 50 ? Change{true, F, next} : Change{};
    int32_t edge = F;
    // F is above 640 here and E is at least F, so the ladder contains 640 and a lower rung is
    // always found.
    for (int32_t rung : ladder) {
      if (rung < F) {
        edge = rung;
        break;
      }
    }
    // Limited by C so that a smaller edge never raises the bitrate.
    return {true, edge, std::min({pictureNeedKbps(edge, R), C, kMaxKbps})};
  };

  Change change;
  if (D < 18) {
    out.goodSince = 0;
    out.mediumSince = 0;
    change = stepDown();
  } else if (D < 26) {
    out.goodSince = 0;
    if (in.mediumSince == 0) {
      out.mediumSince = now;
    } else if (now - in.mediumSince >= kMediumSeconds) {
      // mediumSince keeps its start after a step, so while the stretch lasts further steps wait
      // only for kStepSeconds.
      change = stepDown();
    }
  } else if (D < 27) {
    out.mediumSince = 0;
  } else {
    out.mediumSince = 0;
    if (in.goodSince == 0) out.goodSince = now;
    const double good = out.goodSince;
    if (now - good >= kSmoothSeconds && now - in.downAt >= kAfterDownSeconds && now - in.changedAt >= kStepSeconds) {
      // The bitrate climbs to within 50 of the need before the edge rises, and the edge then
      // returns to E in one step. Resetting goodSince makes each rise wait for a new smooth
      // stretch.
      if (C < N - 50) {
        change = {true, F, std::min(C + 250, N)};
        out.goodSince = now;
      } else if (F < E) {
        change = {true, E, std::min({pictureNeedKbps(E, R), C + 250, kMaxKbps})};
        out.goodSince = now;
      }
    }
  }
  if (!change.made) return out;

  change.kbps = std::max(change.kbps, kFloorKbps);
  if (change.edge == in.quality.edge && change.kbps == in.quality.kbps) return out;
  out.change = true;
  // An unset edge counts as E here, yet in the key frame test below its 0 still differs from the
  // new edge and asks for a key frame.
  out.down = change.edge < (in.quality.edge > 0 ? in.quality.edge : E) ||
             (in.quality.kbps > 0 && change.kbps < in.quality.kbps);
  out.quality = {change.edge, 0, change.kbps, in.quality.revision + 1};
  out.keyFrameAfterChange = change.edge != in.quality.edge || out.down || D < kStalledFPS;
  return out;
}

}  // namespace brevanta
