// The host link's program picture: scaling, encoding and sending, the program budget and its feedback from
// the guests' playback, key frames, and the camera request common to all guests.
#include "link/bv_host_link.h"

#include <algorithm>
#include <cstdio>

#include "link/camera_budget.h"
#include "link/link_log.h"
#include "platform/system_log.h"

namespace brevanta {

namespace {

// Shortest time between two key frame requests passed to the encoder. One that comes sooner waits
// out the rest of the interval.
constexpr double kKeyRequestSeconds = 0.4;
// A playback report this old or older no longer counts, so a guest that has gone silent stops
// steering the budget.
constexpr double kReportFreshSeconds = 6.0;

}  // namespace

void BVHostLink::startProgramBudget() {
  std::lock_guard encoder(_encoderM);
  _budget.setFPS(programFPS.load());
  _programStarted = true;
  applyOutcomeLocked(_budget.start());
}

// The caller holds _encoderM. The encoder gets nine tenths of the budget, or the nominal bitrate
// for its open size and rate if that is lower: a budget of 500000 allows at most 450000. The floor
// is applied last, so it wins even over a smaller budget. The product is taken in 64 bits because
// nine times a large budget would overflow 32.
int32_t BVHostLink::encoderTargetLocked(int32_t cap) const {
  const int32_t nominal = cappedNominalBitrate(_encoderWidth, _encoderHeight, _encoderFPS, _programKind.load(), cap);
  const int64_t budget = static_cast<int64_t>(_budget.budget()) * 9 / 10;
  return static_cast<int32_t>(std::max<int64_t>(std::min<int64_t>(budget, nominal), kMinCameraBitrate));
}

// The caller holds _encoderM. A pause drops the encoder; resuming opens none here, as
// submitProgram does that with the next picture the budget admits.
void BVHostLink::applyOutcomeLocked(const HostProgramBudget::Outcome& outcome) {
  if (!outcome.applied) return;
  if (outcome.pauseChanged && outcome.paused && _encoder) {
    _encoder->invalidate();
    _encoder.reset();
  }
  // The encoder follows the budget in place: a new bitrate never costs a key frame.
  if (_encoder && !outcome.paused) _encoder->setBitrate(encoderTargetLocked(_budget.maxBitrate()));
}

void BVHostLink::applyProgramBudget(uint32_t bps, bool raise) {
  std::lock_guard encoder(_encoderM);
  _budget.setFPS(programFPS.load());
  applyOutcomeLocked(_budget.apply(bps, raise));
}

int32_t BVHostLink::programInitialBitrate() const {
  std::lock_guard encoder(_encoderM);
  return _budget.initialBitrate();
}

// _programStarted tells the budget whether the seed comes before or after startProgramBudget.
void BVHostLink::setProgramInitialBitrate(int32_t bps) {
  std::lock_guard encoder(_encoderM);
  _budget.setFPS(programFPS.load());
  applyOutcomeLocked(_budget.seed(bps, _programStarted));
}

int32_t BVHostLink::maxProgramBitrate() const {
  std::lock_guard encoder(_encoderM);
  return _budget.maxBitrate();
}

void BVHostLink::setMaxProgramBitrate(int32_t bps) {
  {
    std::lock_guard encoder(_encoderM);
    _budget.setMaxBitrate(bps);
    if (_encoder) _encoder->setBitrate(encoderTargetLocked(_budget.maxBitrate()));
  }
  LinkLog("program limit: bitrate ceiling %d kbps", bps / 1000);
}

int32_t BVHostLink::programMaxEdge() const {
  std::lock_guard encoder(_encoderM);
  return _budget.maxEdge();
}

// The encoder is left alone here. A different picture size shows when submitProgram scales the
// next picture, and that opens a new encoder.
void BVHostLink::setProgramMaxEdge(int32_t edge) {
  {
    std::lock_guard encoder(_encoderM);
    _budget.setFPS(programFPS.load());
    _budget.setMaxEdge(edge);
  }
  LinkLog("program limit: picture ceiling %d px", edge);
}

uint32_t BVHostLink::programBudget() const {
  std::lock_guard encoder(_encoderM);
  return _budget.budget();
}

int32_t BVHostLink::programTier() const {
  std::lock_guard encoder(_encoderM);
  return _budget.tier();
}

// Reduces the guests' reports to the worst case. With live guests playing 30 and 15 fps and one
// that is not live at 5, the budget is told 15. The lowest frame rate and the lowest downlink may
// come from different guests.
void BVHostLink::applyGuestPlayback() {
  const double t = now();
  // Only a starting value for the minimum; anyFPS tells the budget whether a report stands behind
  // it.
  int32_t slowest = 1000;
  bool anyFPS = false;
  double guestDown = 0;
  {
    std::lock_guard lock(_m);
    for (const auto& [id, guest] : _guests) {
      if (!guest->live || guest->reportedAt <= 0 || t - guest->reportedAt >= kReportFreshSeconds) continue;
      if (guest->programFPS > 0) {
        anyFPS = true;
        slowest = std::min(slowest, guest->programFPS);
      }
      // Zero means no figure, both in a report and in guestDown, so it must not win the minimum.
      if (guest->reportedDownBps > 0 && (guestDown == 0 || guest->reportedDownBps < guestDown)) {
        guestDown = guest->reportedDownBps;
      }
    }
  }
  // _m has been released by now, so the two locks are never nested here.
  std::lock_guard encoder(_encoderM);
  _budget.setFPS(programFPS.load());
  applyOutcomeLocked(_budget.guestPlayback(slowest, anyFPS, guestDown));
}

// Calls at 0, 0.1 and 0.2 s give two key frame requests: the first at once, the second through a
// timer of 0.3 s, while the third finds that timer pending and folds into it.
void BVHostLink::requestKeyFrameNow() {
  const double t = now();
  {
    std::lock_guard lock(_m);
    if (_stopped) return;
    if (_lastKeyRequestAt > 0 && t - _lastKeyRequestAt < kKeyRequestSeconds) {
      // Paced, not dropped: a guest whose subscription came up just after the last key picture went out
      // sees nothing before the next one, which would otherwise come only with the periodic key frame.
      if (!_keyRequestWaiting) {
        _keyRequestWaiting = true;
        // A pending timer must not keep the link alive.
        std::weak_ptr<BVHostLink> weak = weak_from_this();
        const auto wait = std::chrono::duration<double>(kKeyRequestSeconds - (t - _lastKeyRequestAt));
        _queue->asyncAfter(std::chrono::duration_cast<std::chrono::nanoseconds>(wait), [weak] {
          auto self = weak.lock();
          if (!self) return;
          {
            std::lock_guard lock(self->_m);
            // Cleared before the retry, so that a timer firing slightly early can schedule another
            // wait.
            self->_keyRequestWaiting = false;
          }
          self->requestKeyFrameNow();
        });
      }
      return;
    }
    _lastKeyRequestAt = t;
  }
  std::lock_guard encoder(_encoderM);
  if (_encoder) _encoder->requestKeyFrame();
}

// Stores the wish without sending it. A later requestCameraEdge with the same values then sends
// nothing.
void BVHostLink::setRequestedCamera(int32_t edge, int32_t fps, int32_t shortEdge, int32_t orientation) {
  std::lock_guard encoder(_encoderM);
  _requestedCamera = {{edge, fps, shortEdge}, orientation};
}

int32_t BVHostLink::requestedCameraEdge() const {
  std::lock_guard encoder(_encoderM);
  return _requestedCamera.request.edge;
}

int32_t BVHostLink::requestedCameraFPS() const {
  std::lock_guard encoder(_encoderM);
  return _requestedCamera.request.fps;
}

int32_t BVHostLink::requestedCameraShortEdge() const {
  std::lock_guard encoder(_encoderM);
  return _requestedCamera.request.shortEdge;
}

int32_t BVHostLink::requestedCameraOrientation() const {
  std::lock_guard encoder(_encoderM);
  return _requestedCamera.orientation;
}

void BVHostLink::requestCameraEdge(int32_t edge, int32_t fps, int32_t shortEdge, int32_t orientation) {
  const ProgramDisplay wanted{{edge, fps, shortEdge}, orientation};
  {
    std::lock_guard encoder(_encoderM);
    if (_requestedCamera == wanted) return;
    // Stored even when there is no publisher to send it, so the getters report it all the same.
    _requestedCamera = wanted;
  }
  auto program = programPublisher();
  if (program && !_stopped) program->setDisplay(MakeProgramDisplay(wanted.request, wanted.orientation));
}

// The caller holds _encoderM. Pictures are only ever shrunk: with a target of 640, 1280 x 720
// becomes 640 x 360.
PixelBufferRef BVHostLink::scaledForGuestsLocked(const PixelBufferRef& picture) {
  const int32_t target = _budget.targetEdge();
  const int width = picture->width(), height = picture->height();
  if (width <= target && height <= target) return picture;
  const double factor = static_cast<double>(target) / std::max(width, height);
  const int w = std::max(static_cast<int>(width * factor) & ~1, 2);
  // Clearing the lowest bit rounds down to an even size, as 4:2:0 chroma needs: 359 becomes 358.
  // The minimum of 2 keeps a very thin picture from shrinking to nothing.
  const int h = std::max(static_cast<int>(height * factor) & ~1, 2);
  if (_scalePool && (_scalePool->width() != w || _scalePool->height() != h ||
                     _scalePool->format() != picture->format())) {
    _scalePool.reset();
  }
  if (!_scalePool) _scalePool = std::make_unique<PixelBufferPool>(picture->format(), w, h, 3);
  if (!_scaler) _scaler = std::make_unique<PixelTransfer>();
  PixelBufferRef scaled = _scalePool->buffer();
  // A picture that cannot be scaled goes out at its own size rather than not at all.
  if (!scaled || !_scaler->transfer(*picture, *scaled)) return picture;
  return scaled;
}

// Scales first, because the scaled size decides whether the open encoder can be reused, then
// encodes under _encoderM. Only opening an encoder releases the lock, and everything that may have
// changed is checked again afterwards.
void BVHostLink::submitProgram(PixelBufferRef picture, MediaTime time) {
  if (!picture) return;
  auto program = programPublisher();
  if (!program) return;
  std::unique_lock encoder(_encoderM);
  // Read under the lock that stop drops the encoder under: a picture racing stop never makes a new one.
  if (_stopped) return;
  _budget.setFPS(programFPS.load());
  if (!_budget.noteSubmit()) return;
  const PixelBufferRef scaled = scaledForGuestsLocked(picture);
  const int32_t w = scaled->width(), h = scaled->height();
  const int32_t fps = _budget.encoderFPS();
  // Needs _encoderM. It runs before the encoder opens and again after, to catch a budget that
  // moved. A budget of 0 sets no limit here.
  const auto bitrateLocked = [&] {
    int32_t bitrate = cappedNominalBitrate(w, h, fps, _programKind.load(), _budget.maxBitrate());
    if (_budget.budget() > 0) {
      bitrate = static_cast<int32_t>(std::max<int64_t>(
          std::min<int64_t>(bitrate, static_cast<int64_t>(_budget.budget()) * 9 / 10), kMinCameraBitrate));
    }
    return bitrate;
  };
  const double keySeconds = programKeyFrameSeconds.load();
  const bool constant = programConstantBitrate.load();
  const double peak = programPeakFactor.load();
  const int32_t priority = programPriority.load();
  const bool tenBit = programTenBit.load();
  char tuning[96];
  // The settings fixed at opening, folded into one string to compare, such as 2.00,1,1.50,0,0.
  // Changes that vanish at two decimals do not reopen the encoder.
  std::snprintf(tuning, sizeof tuning, "%.2f,%d,%.2f,%d,%d", keySeconds, constant ? 1 : 0, peak, priority,
                tenBit ? 1 : 0);
  if (!_encoder || _encoderWidth != w || _encoderHeight != h || _encoderFPS != fps || _encoderTuning != tuning) {
    // Leaves _encoder null while the lock is released, so nobody else can use the one being
    // closed.
    std::shared_ptr<BVVideoEncoder> old = std::move(_encoder);
    const int64_t kind = _programKind.load();
    const int32_t bitrate = bitrateLocked();
    // Opening an encoder takes long, and the gateway's event thread waits on this lock (a guest found, a
    // guest's playback report): it is opened outside, and taken only when nothing changed meanwhile.
    encoder.unlock();
    if (old) old->invalidate();
    auto made = BVVideoEncoder::initWithKind(kind, w, h, fps, bitrate, keySeconds, constant, peak, priority,
                                             tenBit && kind == 0);
    if (made) {
      // The encoder must not keep the publisher alive; once it is gone, frames reach only the
      // hook.
      std::weak_ptr<janus::Publisher> weakProgram = program;
      made->setOnFrame([weakProgram, hook = _environment.onProgramFrame](const std::vector<uint8_t>& data,
                                                                          uint32_t timestamp, bool key) {
        if (hook) hook(timestamp, key);
        if (auto out = weakProgram.lock()) out->sendVideo(data.data(), data.size(), timestamp);
      });
      // Runs without _encoderM, so the hook may call back into the link. It also hears of an
      // encoder that the check below discards.
      if (_environment.onProgramEncoder) _environment.onProgramEncoder(w, h, fps);
    }
    encoder.lock();
    if (_stopped || _budget.paused() || _encoder) {
      // Stopped or paused while it opened, or another picture's encoder came first.
      encoder.unlock();
      if (made) made->invalidate();
      return;
    }
    // May be null when opening failed; the next picture then tries again.
    _encoder = made;
    _encoderTuning = tuning;
    _encoderWidth = w;
    _encoderHeight = h;
    _encoderFPS = fps;
    if (!_encoder) {
      systemLog(kind == 0 ? "BrevantaLink: HEVC encoder not available for the program picture"
                          : "BrevantaLink: H.264 encoder not available for the program picture");
      return;
    }
    // The budget may have moved while the encoder opened.
    if (const int32_t target = bitrateLocked(); target != bitrate) _encoder->setBitrate(target);
  }
  if (_encoder) _encoder->encode(scaled, time);
}

}  // namespace brevanta
