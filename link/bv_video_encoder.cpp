/*
 * Runs pictures through a compression session and hands each coded frame on in Annex-B form, with
 * the known parameter sets in front of every key frame so that a receiver can start there.
 * Pictures go in through encode and come back through deliver; _lock guards the members both sides
 * share and is released before a picture is encoded or a callback runs. Separately, one HEVC trial
 * per process tells callers whether H.265 is cheap enough here, and its first answer stands.
 */
#include "link/bv_video_encoder.h"

#include "link/annex_b.h"
#include "platform/hevc_probe.h"
#include "platform/system_log.h"
#include "platform/thread_reaper.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace brevanta {

namespace {

// The one HEVC trial of the process.
struct HevcProbe {
  std::mutex m;
  std::condition_variable cv;
  enum class State { notStarted, running, done } state = State::notStarted;
  bool available = false;

  // Never destroyed: the trial's thread may still be running when the process exits, and the exit waits for
  // it only after destroying every static made after that wait was set up at start, as this one would be.
  static HevcProbe& instance() {
    static HevcProbe* const probe = new HevcProbe;
    return *probe;
  }

  // True when the caller is the one to run the trial.
  bool claim() {
    std::lock_guard lock(m);
    if (state != State::notStarted) return false;
    state = State::running;
    return true;
  }

  void run() {
    bool answer = false;
    std::string line;
    // Setting BREVANTA_FORCE_H264 to any value skips the trial: the answer stays false and no line
    // is logged for it.
    if (!std::getenv("BREVANTA_FORCE_H264")) {
      const HevcCost cost = measureHevcCost();
      answer = cost.cheap();
      char text[200];
      std::snprintf(text, sizeof text,
                    "BrevantaLink: HEVC trial: H.265 %.1f ms, H.264 %.1f ms of CPU per 1280x720 frame (%.1fx; H.265 "
                    "only within 2x): %s",
                    cost.hevcMsPerFrame, cost.h264MsPerFrame,
                    cost.h264MsPerFrame > 0 ? cost.hevcMsPerFrame / cost.h264MsPerFrame : 0.0,
                    !cost.opened ? "no HEVC encoder, sending H.264" : answer ? "sending H.265" : "sending H.264");
      line = text;
    }
    // A waiter that ran out of patience has already settled the state as done with available
    // false. Keeping that answer gives later callers the same one.
    bool late = false;
    {
      std::lock_guard lock(m);
      late = state == State::done;
      if (!late) {
        available = answer;
        state = State::done;
      }
    }
    cv.notify_all();
    if (late) line += " (too late: H.264 was chosen after waiting)";
    if (!line.empty()) systemLog(line);
  }
};

// A fraction of a second of CPU; a machine too busy to spend it within this much time has no room for HEVC,
// and the join that asked must not wait longer.
constexpr auto kTrialPatience = std::chrono::seconds(3);

}  // namespace

// Calling this early lets the answer be ready by the time it is needed; repeated calls start
// nothing.
void BVVideoEncoder::startHevcProbe() {
  HevcProbe& probe = HevcProbe::instance();
  if (!probe.claim()) return;
  // The reaper joins it when it is done, and the exit waits for it.
  joinWhenDone(std::thread([&probe] { probe.run(); }));
}

bool BVVideoEncoder::hevcEncodingAvailable() {
  startHevcProbe();
  HevcProbe& probe = HevcProbe::instance();
  {
    std::unique_lock lock(probe.m);
    // Patience runs from the question, not from the start of the trial: one started 2 s earlier
    // gets 5 s in all. A state already settled returns at once.
    if (probe.cv.wait_for(lock, kTrialPatience, [&] { return probe.state == HevcProbe::State::done; })) {
      return probe.available;
    }
    // Still under the lock, so of several waiters timing out only the first gets here; the others
    // see done and return the stored answer.
    probe.available = false;
    probe.state = HevcProbe::State::done;
  }
  probe.cv.notify_all();
  systemLog("BrevantaLink: HEVC trial not done after 3 s, sending H.264");
  return false;
}

std::shared_ptr<BVVideoEncoder> BVVideoEncoder::initWithKind(int64_t kind, int32_t width, int32_t height,
                                                             int32_t fps, int32_t bitrate, double keyFrameSeconds,
                                                             bool constantBitrate, double peakFactor,
                                                             int32_t priority, bool tenBit) {
  std::shared_ptr<BVVideoEncoder> encoder(new BVVideoEncoder());
  encoder->_kind = kind;
  encoder->_hevc = kind == 0;
  encoder->_fps = fps;
  encoder->_bitrate = bitrate;
  encoder->_constant = constantBitrate;
  encoder->_peak = std::max(1.0, peakFactor);
  // The interval is at least half a second and rounds to whole frames: 0.2 s at 30 fps becomes 30
  // * 0.5 + 0.5 = 15.5, cut to 15.
  const double k = std::max(0.5, keyFrameSeconds);
  encoder->_keyInterval = static_cast<int32_t>(fps * k + 0.5);
  encoder->_keySeconds = k;

  VideoCompressionSettings settings;
  settings.codec = encoder->_hevc ? VideoCodecType::HEVC : VideoCodecType::H264;
  settings.width = width;
  settings.height = height;
  settings.fps = fps;
  settings.tenBit = tenBit && encoder->_hevc;
  settings.maxKeyFrameInterval = encoder->_keyInterval;
  settings.maxKeyFrameIntervalSeconds = k;
  settings.priority = priority;
  // rateFor reads _constant and _peak, so both must be set by now. It needs no lock here, as
  // nobody else holds the encoder yet.
  settings.rate = encoder->rateFor(bitrate);
  // The encoder owns the session, so strong pointers in its callbacks would keep both alive for
  // good.
  std::weak_ptr<BVVideoEncoder> weak = encoder;
  auto session = VideoCompressionSession::create(
      settings,
      [weak](EncodedVideoFrame& frame) {
        if (auto self = weak.lock()) self->deliver(frame);
      },
      [weak] {
        if (auto self = weak.lock()) self->reportFailure();
      });
  if (!session) return nullptr;
  encoder->_session = std::move(session);
  return encoder;
}

BVVideoEncoder::~BVVideoEncoder() { invalidate(); }

void BVVideoEncoder::setBitrate(int32_t bps) {
  std::shared_ptr<VideoCompressionSession> session;
  VideoRateControl rate;
  {
    std::lock_guard lock(_lock);
    if (!_session) return;
    session = _session;
    _bitrate = bps;
    rate = rateFor(bps);
  }
  session->setRateControl(rate);
}

VideoRateControl BVVideoEncoder::rateFor(int32_t bps) const {
  VideoRateControl rate;
  rate.bitrate = bps;
  // Constant bitrate is always available here, so it never falls back to average mode.
  rate.constant = _constant;
  // 600000 bps with a peak of 1.5 gives 600000 * 1.5 * 0.125 = 112500 bytes. In constant mode the
  // limit keeps its default, so the peak factor has no effect.
  if (!_constant) rate.dataRateLimitBytes = static_cast<int64_t>(static_cast<double>(bps) * _peak * 0.125);
  return rate;
}

void BVVideoEncoder::setPeakFactor(double peak) {
  int32_t bitrate = 0;
  {
    std::lock_guard lock(_lock);
    _peak = std::max(1.0, peak);
    if (!_session) return;
    bitrate = _bitrate;
  }
  // setBitrate takes _lock itself, so it is called after the release; it works the rate out again
  // with the new peak.
  if (bitrate > 0) setBitrate(bitrate);
}

// Only marks the wish; the next encode carries it out, and several requests before that give one
// key frame.
void BVVideoEncoder::requestKeyFrame() {
  std::lock_guard lock(_lock);
  _forceKey = true;
}

void BVVideoEncoder::encode(PixelBufferRef picture, MediaTime presentationTime) {
  std::shared_ptr<VideoCompressionSession> session;
  bool forceKey = false;
  {
    std::lock_guard lock(_lock);
    if (!_session) return;
    session = _session;
    // Read and cleared in one step: a request arriving while encodeFrame runs sets the flag anew
    // and is kept for the next picture.
    forceKey = _forceKey;
    _forceKey = false;
  }
  // A dropped frame must not swallow a key-frame request.
  if (!session->encodeFrame(std::move(picture), presentationTime, forceKey) && forceKey) {
    std::lock_guard lock(_lock);
    _forceKey = true;
  }
}

// Frames still delivered after this find no callback and go nowhere. A second call finds no
// session to stop.
void BVVideoEncoder::invalidate() {
  std::shared_ptr<VideoCompressionSession> session;
  {
    std::lock_guard lock(_lock);
    session = std::move(_session);
    _onFrame = nullptr;
    _onFailure = nullptr;
  }
  if (session) session->invalidate();
}

BVVideoEncoder::FrameCallback BVVideoEncoder::onFrame() const {
  std::lock_guard lock(_lock);
  return _onFrame;
}

void BVVideoEncoder::setOnFrame(FrameCallback callback) {
  std::lock_guard lock(_lock);
  _onFrame = std::move(callback);
}

VideoRateControl BVVideoEncoder::rateControl() const {
  std::lock_guard lock(_lock);
  return _session ? _session->rateControl() : VideoRateControl{};
}

uint64_t BVVideoEncoder::droppedFrames() const {
  std::lock_guard lock(_lock);
  return _session ? _session->droppedFrames() : 0;
}

void BVVideoEncoder::completeFrames() {
  std::shared_ptr<VideoCompressionSession> session;
  {
    std::lock_guard lock(_lock);
    session = _session;
  }
  // Called without the lock, because frames being finished go through deliver, which takes it in
  // onFrame.
  if (session) session->completeFrames();
}

void BVVideoEncoder::setOnFailure(FailureCallback callback) {
  std::lock_guard lock(_lock);
  _onFailure = std::move(callback);
}

bool BVVideoEncoder::failed() const {
  std::lock_guard lock(_lock);
  return _session && _session->failed();
}

void BVVideoEncoder::reportFailure() {
  FailureCallback callback;
  {
    std::lock_guard lock(_lock);
    callback = _onFailure;
  }
  if (callback) callback();
}

// Parameter sets are taken out of the frame and remembered, then written once ahead of a key
// frame, even one that came without them. Sets arriving with a delta frame wait for the next key
// frame. _parameterSets is used without the lock, so calls must not overlap.
void BVVideoEncoder::deliver(const EncodedVideoFrame& frame) {
  const auto units = splitAnnexB(frame.data.data(), frame.data.size());
  for (const auto& unit : units) {
    const int index = parameterSetIndex(_hevc, unit);
    if (index >= 0) _parameterSets[index].assign(unit.begin(), unit.end());
  }
  std::vector<uint8_t> out;
  out.reserve(std::max<size_t>(64 * 1024, frame.data.size() + 256));
  if (frame.keyFrame) {
    // Slot 0 is written for HEVC only; H.264 starts at slot 1.
    for (int i = _hevc ? 0 : 1; i < 3; ++i) {
      if (!_parameterSets[i].empty()) appendNalUnit(out, _parameterSets[i]);
    }
  }
  for (const auto& unit : units) {
    if (parameterSetIndex(_hevc, unit) < 0) appendNalUnit(out, unit);
  }
  FrameCallback callback = onFrame();
  if (callback) callback(out, timestamp90k(frame.presentationTime), frame.keyFrame);
}

}  // namespace brevanta
