// The bitrate the host's program feed may use: seeded from the studio's speed test, bounded by the owner's
// ceilings, lowered by the gateway's REMB figures and steered by what the guests report of their playback.
// It picks a picture-size tier and says when the program video must pause because the budget cannot carry
// it next to the return audio. Pure: no encoder, no lock, one injected monotonic clock; the host link
// holds its encoder lock around every call and applies the outcomes.
#pragma once

#include <cstdint>
#include <vector>

#include "link/camera_tier.h"
#include "platform/clock.h"

namespace brevanta {

// What a 16:9 picture with long edge `edge` (1920 when 0 or less) at `fps` (30 when 0 or less) needs, in
// kbit/s, bounded into 300..20,000.
int32_t pictureNeedKbps(int32_t edge, int32_t fps);

class HostProgramBudget {
public:
  static constexpr uint32_t kMaxBudget = 100'000'000;
  static constexpr int32_t kStartBps = 500'000;
  static constexpr int32_t kFloorBps = 300'000;
  static constexpr int32_t kReturnAudioBps = 48'000;

  explicit HostProgramBudget(const Clock& clock = Clock::system()) : _clock(clock) {}

  // What a budget step did, for the owner to apply to its encoder.
  struct Outcome {
    bool applied = false;  // false: the value was ignored
    uint32_t budget = 0;
    bool paused = false;
    bool pauseChanged = false;
    int32_t oldTier = 0, tier = 0;
    int32_t edge = 0, fps = 0;
  };

  // ---- Settings of the owner -----------------------------------------------------------------------
  int32_t fps() const { return _fps; }
  void setFPS(int32_t fps) { _fps = fps; }
  int32_t maxEdge() const { return _maxEdge; }
  int32_t maxBitrate() const { return _maxBitrate; }
  int32_t initialBitrate() const { return _initialBps; }

  // The program publisher was made: ceilings from the speed test and the owner, then 500 kbit/s.
  Outcome start();
  // The studio's speed-test upload (bit/s). Moves the budget only before the first guest report and once
  // the program has started (`programStarted`).
  Outcome seed(int32_t bitrate, bool programStarted);
  // The owner's bitrate ceiling; only ever lowers the budget's ceiling.
  void setMaxBitrate(int32_t bps);
  // The owner's picture ceiling (long edge).
  void setMaxEdge(int32_t edge);

  // A new budget; without `raise` it may only fall (REMB and the no-frame-rate feedback).
  Outcome apply(uint32_t bps, bool raise);

  // One playback report round: the slowest program frame rate among the live guests that reported lately
  // (`anyFPS` false when none reported one) and their smallest download (0 when none).
  Outcome guestPlayback(int32_t slowestFPS, bool anyFPS, double guestDownBps);

  // A program picture was handed in; false while the program is paused (the picture is dropped and the
  // playback feedback must not think the studio sends).
  bool noteSubmit();

  // The target edge of the scaled program picture and the frame rate the encoder runs at.
  int32_t targetEdge() const;
  int32_t encoderFPS() const;

  uint32_t budget() const { return _budgetBps; }
  uint32_t ceiling() const { return _ceilingBps; }
  int32_t tier() const { return _tier.tier(); }
  bool paused() const { return _suspended; }
  int32_t adaptiveEdge() const { return _adaptiveEdge; }
  double downAt() const { return _downAt; }
  double firstReportAt() const { return _firstReportAt; }
  std::vector<int32_t> tierCandidates() const;

private:
  double now() const { return _clock.nowSeconds(); }
  int32_t ceilingEdge() const { return _maxEdge > 0 ? _maxEdge : 1920; }

  const Clock& _clock;
  uint32_t _budgetBps = 0;
  uint32_t _ceilingBps = 0;
  double _goodSince = 0;
  double _downAt = 0;
  double _firstReportAt = 0;
  double _lastSubmitAt = 0;
  double _settleAt = 0;
  double _qualityAt = 0;
  int32_t _adaptiveEdge = 0;
  int32_t _adaptiveFPS = 0;
  CameraTier _tier;  // starts at 3; lower at once, higher after 5 s of asking
  bool _suspended = false;
  int32_t _initialBps = 0;
  int32_t _maxBitrate = 0;
  int32_t _maxEdge = 1920;
  int32_t _fps = 30;
};

}  // namespace brevanta
