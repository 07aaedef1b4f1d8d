/*
 * Keeps one bitrate budget for the host's program picture and derives from it the picture tier,
 * the edge and whether video is paused. Start values, speed test results and guest playback
 * reports all end in apply(), which holds the budget under the ceiling and returns an Outcome
 * describing the change. The ceiling comes from the picture size, the speed test and the
 * configured limit. Timestamps shared between the methods pace the feedback: a tier change, a
 * recent cut or a lack of submitted pictures each holds back a later step. No method takes a lock,
 * so callers must keep calls from overlapping.
 */
#include "link/host_program_budget.h"

#include <algorithm>
#include <cstdio>

#include "link/link_log.h"
#include "platform/system_log.h"

namespace brevanta {

namespace {

constexpr uint32_t kPauseFloor = 128'000;
constexpr int64_t kVideoRoomFloor = 68'000;
constexpr double kSettleSeconds = 4.0;
constexpr double kReportSeconds = 2.0;
constexpr double kSubmitGapSeconds = 1.5;
constexpr double kFeedbackSeconds = 2.5;
constexpr double kSmoothSeconds = 2.5;
constexpr double kAfterDownSeconds = 8.0;
constexpr int64_t kStepBps = 250'000;
constexpr int32_t kMaxNeedKbps = 20'000;

// An eighth of the budget and the return audio come off first; video pauses when under 68 kbps
// would remain. There is no hysteresis, so pausing and resuming happen at the same value.
bool pausedFor(uint32_t value) {
  const int64_t v = value;
  return value < kPauseFloor || v - v / 8 - HostProgramBudget::kReturnAudioBps < kVideoRoomFloor;
}

}  // namespace

// Takes a 16:9 picture at 0.07 bits per pixel: 1280 at 30 fps is 921,600 pixels, giving 1935 kbps.
// An edge or rate of zero or less falls back to 1920 or 30.
int32_t pictureNeedKbps(int32_t edge, int32_t fps) {
  const double e = edge > 0 ? edge : 1920;
  const double f = fps > 0 ? fps : 30;
  const double need = e * e * 9 * 0.0625 * f * 0.07 / 1000;
  const int64_t whole = static_cast<int64_t>(need);
  return static_cast<int32_t>(std::clamp<int64_t>(whole, 300, kMaxNeedKbps));
}

// A position in this list is the tier number. A ceiling edge outside the fixed steps goes last, so
// the list need not ascend.
std::vector<int32_t> HostProgramBudget::tierCandidates() const {
  std::vector<int32_t> candidates{640, 960, 1280, 1920, 2560};
  const int32_t ceilingE = ceilingEdge();
  if (std::find(candidates.begin(), candidates.end(), ceilingE) == candidates.end()) candidates.push_back(ceilingE);
  return candidates;
}

HostProgramBudget::Outcome HostProgramBudget::start() {
  int64_t ceiling = pictureNeedKbps(_maxEdge, _fps);
  // Dividing by 1250 gives 80% of the measured rate in kbps: 2 Mbps allows 1600.
  if (_initialBps > 0) ceiling = std::min<int64_t>(ceiling, _initialBps / 1250);
  if (_maxBitrate > 0) ceiling = std::min<int64_t>(ceiling, _maxBitrate / 1000);
  ceiling = std::max<int64_t>(ceiling, 500);
  _ceilingBps = static_cast<uint32_t>(ceiling * 1000);
  Outcome outcome = apply(kStartBps, true);
  LinkLog("host program starts: %d px @ %d, %u kbps (speed test up %.2f Mbps, ceiling %d kbps)",
          _adaptiveEdge > 0 ? _adaptiveEdge : ceilingEdge(), _fps, 500u, _initialBps / 1'000'000.0,
          static_cast<int>(ceiling));
  return outcome;
}

// The figure is stored even when it is not applied, so a later start() can use it. Once a guest
// report with a frame rate has arrived, feedback steers the budget and a late speed test no longer
// resets it.
HostProgramBudget::Outcome HostProgramBudget::seed(int32_t bitrate, bool programStarted) {
  _initialBps = bitrate;
  if (bitrate <= 0 || !programStarted || _firstReportAt != 0) return {};
  const int64_t b = bitrate;
  int64_t ceiling = 300;
  if (4 * b >= 1'505'000) ceiling = std::min<int64_t>({pictureNeedKbps(_maxEdge, _fps), 4 * b / 5000, kMaxNeedKbps});
  _ceilingBps = static_cast<uint32_t>(ceiling * 1000);
  // A 200 kbps test starts at 100 kbps, which is below the pause floor, so the program begins
  // paused. A 400 kbps test asks for 500, but apply() cuts that to the 320 kbps ceiling.
  const int64_t start = b >= 250'000 ? 500 : b / 2000;
  Outcome outcome = apply(static_cast<uint32_t>(start * 1000), true);
  LinkLog("host program seed: speed test up %.2f Mbps -> start %d kbps, ceiling %d kbps", b / 1'000'000.0,
          static_cast<int>(start), static_cast<int>(_ceilingBps / 1000));
  return outcome;
}

// Only lowers the ceiling. Lifting the limit leaves it as it is until it is computed anew, and the
// current budget changes only at the next apply().
void HostProgramBudget::setMaxBitrate(int32_t bps) {
  _maxBitrate = std::max(bps, 0);
  if (_maxBitrate > 0 && (_ceilingBps == 0 || _ceilingBps > static_cast<uint32_t>(_maxBitrate))) {
    _ceilingBps = static_cast<uint32_t>(_maxBitrate);
  }
}

void HostProgramBudget::setMaxEdge(int32_t edge) {
  _maxEdge = std::max(edge, 0);
  if (_maxEdge <= 0) return;
  if (_adaptiveEdge > _maxEdge) _adaptiveEdge = _maxEdge;
  const uint32_t candidate = static_cast<uint32_t>(pictureNeedKbps(_maxEdge, _fps)) * 1000;
  if (_ceilingBps == 0 || _ceilingBps > candidate) _ceilingBps = candidate;
}

HostProgramBudget::Outcome HostProgramBudget::apply(uint32_t value, bool raise) {
  Outcome outcome;
  if (value > kMaxBudget) return outcome;
  // Without raise, only a real cut passes; the first budget is accepted either way.
  if (!raise && _budgetBps > 0 && value >= _budgetBps) return outcome;
  if (_ceilingBps > 0) value = std::min(value, _ceilingBps);
  const double t = now();

  const uint32_t oldBudget = _budgetBps;
  // Starts the eight seconds in which guestPlayback() will not raise the budget again.
  if (oldBudget > 0 && value < oldBudget) _downAt = t;
  _budgetBps = value;

  const bool paused = pausedFor(value);
  if (paused != _suspended) {
    _suspended = paused;
    outcome.pauseChanged = true;
    const double room = (static_cast<double>(value) - value / 8 - 56'000) / 1000;
    if (paused) {
      LinkLog("host program paused: %.0f kbps budget, return audio %.0f kbps, video room %.0f kbps", value / 1000.0,
              48.0, std::max(room, 0.0));
    } else {
      LinkLog("host program resumed: %.0f kbps budget, return audio %.0f kbps, video room %.0f kbps", value / 1000.0,
              48.0, room);
    }
  }

  const int32_t fps = _fps > 0 ? _fps : 30;
  const std::vector<int32_t> candidates = tierCandidates();
  // Ten percent of slack lets a 1000 kbps budget carry the 960 tier, which needs 1088.
  const int64_t allowance = static_cast<int64_t>(value) * 11 / 10;
  int32_t wanted = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (static_cast<int64_t>(pictureNeedKbps(candidates[i], fps)) * 1000 <= allowance) wanted = static_cast<int32_t>(i);
  }
  const int32_t oldTier = _tier.tier();
  int32_t tier = _tier.take(wanted, t).to;
  // The list shrinks from six entries to five when the ceiling edge moves onto a fixed step, so a
  // remembered tier could point past its end.
  if (tier >= static_cast<int32_t>(candidates.size())) {
    tier = static_cast<int32_t>(candidates.size()) - 1;
    _tier.setTier(tier);
  }
  _adaptiveEdge = candidates[static_cast<size_t>(tier)];
  _adaptiveFPS = fps;
  if (tier != oldTier) {
    _settleAt = t + kSettleSeconds;
    char line[160];
    std::snprintf(line, sizeof line, "BrevantaLink: program %d -> %d (%.1f Mbps budget, %dx%d @ %d)", oldTier, tier,
                  value / 1'000'000.0, _adaptiveEdge, _adaptiveEdge * 9 / 16, fps);
    systemLog(line);
  }
  if (oldBudget != value || tier != oldTier) {
    LinkLog("host program budget: %.0f -> %.0f kbps, tier %d -> %d, picture %d px @ %d, encoder target %.0f kbps",
            oldBudget / 1000.0, value / 1000.0, oldTier, tier, _adaptiveEdge, fps,
            std::max(_budgetBps * 0.9, 24'000.0) / 1000);
  }
  outcome.applied = true;
  outcome.budget = value;
  outcome.paused = paused;
  outcome.oldTier = oldTier;
  outcome.tier = tier;
  outcome.edge = _adaptiveEdge;
  outcome.fps = fps;
  return outcome;
}

HostProgramBudget::Outcome HostProgramBudget::guestPlayback(int32_t slowest, bool anyFPS, double guestDown) {
  double t = now();
  if (!anyFPS) {
    _goodSince = 0;
    // With guest down and budget both at 1000 kbps, 900 is below the budget, so it drops to 800.
    // Passing false keeps the floor from raising a smaller budget.
    if (guestDown > 0 && _budgetBps > 0 && 0.9 * guestDown < _budgetBps) {
      const double lowered = std::max(0.8 * guestDown, static_cast<double>(kFloorBps));
      LinkLog("host program no FPS: guest down %.0f kbps below budget %.0f kbps -> %.0f kbps", guestDown / 1000,
              _budgetBps / 1000.0, lowered / 1000);
      return apply(static_cast<uint32_t>(lowered), false);
    }
    LinkLog("host program waiting for a guest report: guest down %.0f kbps, budget %.0f kbps", guestDown / 1000,
            _budgetBps / 1000.0);
    return {};
  }
  if (_firstReportAt == 0) {
    _firstReportAt = t;
    return {};
  }
  // A paused program submits nothing, so its low frame rate must not count as a bad connection.
  if (t - _firstReportAt < kReportSeconds || t - _lastSubmitAt > kSubmitGapSeconds || t < _settleAt) return {};
  t = now();
  if (t - _qualityAt < kFeedbackSeconds) return {};

  int64_t maximum = pictureNeedKbps(_maxEdge, _fps);
  if (_ceilingBps > 0) maximum = std::min<int64_t>(maximum, _ceilingBps / 1000);
  maximum = std::min<int64_t>(maximum, kMaxNeedKbps) * 1000;
  const int64_t current = _budgetBps > 0 ? _budgetBps : std::min<int64_t>(maximum, kStartBps);
  int64_t next = current;
  double good = 0;
  if (slowest <= 21) {
    // Below 12 fps the cut is a quarter if that is larger: 2000 kbps falls to 1500, but to 1750 at
    // 15 fps.
    const int64_t step = slowest >= 12 ? kStepBps : std::max(kStepBps, current / 4);
    next = current > step ? current - step : kFloorBps;
    next = std::max<int64_t>(std::min(next, current), kFloorBps);
  } else if (slowest <= 26) {
    // Leaving good at zero ends the smooth run, so a raise needs a fresh one.
    next = current;
  } else {
    good = _goodSince != 0 ? _goodSince : t;
    if (t - good >= kSmoothSeconds && t - _downAt >= kAfterDownSeconds) {
      next = std::min(current + kStepBps, maximum);
      // Restarting the run makes each further raise wait another 2.5 seconds.
      good = t;
    }
  }
  _goodSince = good;
  _qualityAt = t;
  const int64_t final = std::max<int64_t>(std::min(maximum, next), kFloorBps);
  LinkLog("host program feedback: slowest guest %.1f fps, guest down %.0f kbps, budget %.0f -> %.0f kbps (max %.0f)",
          static_cast<double>(slowest), guestDown / 1000, current / 1000.0, final / 1000.0, maximum / 1000.0);
  // Passing true lets an unchanged budget through as well, so the tier is weighed again.
  return apply(static_cast<uint32_t>(final), true);
}

// The time stays untouched while suspended, which is how guestPlayback() notices that pictures
// stopped.
bool HostProgramBudget::noteSubmit() {
  if (_suspended) return false;
  _lastSubmitAt = now();
  return true;
}

int32_t HostProgramBudget::targetEdge() const {
  const int32_t ceilingE = ceilingEdge();
  // A tier may lie above the ceiling edge, so the adaptive edge counts only when smaller.
  const int32_t target = _adaptiveEdge > 0 && _adaptiveEdge < ceilingE ? _adaptiveEdge : ceilingE;
  return std::max(target, 320);
}

int32_t HostProgramBudget::encoderFPS() const {
  int32_t fps = _fps > 0 ? _fps : 30;
  if (_adaptiveFPS > 0 && _adaptiveFPS < fps) fps = _adaptiveFPS;
  return std::max(fps, 1);
}

}  // namespace brevanta
