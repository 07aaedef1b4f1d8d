/*
 * Feeds camera and black pictures to one encoder and keeps that encoder in step with the stored
 * wishes and budgets. A picture passes the scaler, then prepareEncoderLocked, which reuses or
 * replaces the encoder, then forwardTime, and is encoded. Budgets and wishes store their figures
 * and retune a live encoder; a setting it cannot take in place leads to a new encoder at the next
 * picture, built from the stored figures. Methods ending in Locked expect _encoderLock to be held.
 */
#include "link/camera_sender.h"

#include "link/camera_budget.h"
#include "link/link_log.h"
#include "platform/system_log.h"

#include <algorithm>
#include <cstdio>

namespace brevanta {

namespace {

// a - b in seconds, compared exactly across timescales.
bool later(MediaTime a, MediaTime b) {
  // Cross-multiplying avoids rounding: 1/30 s is later than 33,333/1,000,000 s because 1,000,000 >
  // 999,990. The products are 128 bits wide so that large values cannot overflow; both timescales
  // must be positive.
  return static_cast<__int128>(a.value) * b.timescale > static_cast<__int128>(b.value) * a.timescale;
}

MediaTime plusOneMillisecond(MediaTime t) {
  if (t.timescale % 1000 == 0) return MediaTime{t.value + t.timescale / 1000, t.timescale};
  // A timescale such as 30 has no whole tick for a millisecond, so the time moves to microseconds:
  // 1/30 s becomes 33,333, then 34,333. Truncation loses less than a microsecond, so the result is
  // still later than t.
  const __int128 micros = static_cast<__int128>(t.value) * 1'000'000 / t.timescale;
  return MediaTime{static_cast<int64_t>(micros) + 1000, 1'000'000};
}

}  // namespace

std::shared_ptr<CameraSender> CameraSender::create(CameraEncoderFactory factory, CameraEncoder::Output output,
                                                   const Clock& clock) {
  // The constructor is private, where std::make_shared cannot reach it, hence the plain new.
  return std::shared_ptr<CameraSender>(new CameraSender(std::move(factory), std::move(output), clock));
}

CameraSender::CameraSender(CameraEncoderFactory factory, CameraEncoder::Output output, const Clock& clock)
    : _factory(std::move(factory)), _output(std::move(output)), _clock(clock) {}

CameraSender::~CameraSender() {
  if (_encoder) _encoder->invalidate();
}

// Uses the size and frame rate last prepared, which suits retuning a live encoder.
// prepareEncoderLocked computes its own nominal because these fields still describe the previous
// encoder at that point.
int32_t CameraSender::cappedNominalLocked() const {
  return cappedNominalBitrate(_encoderSize.width, _encoderSize.height, _encoderFPS, codec(), *_controls.maxVideoBitrate);
}

int32_t CameraSender::encoderBudgetLocked(int32_t cap) const {
  CameraNetworkFigures figures;
  figures.remoteBudgetBps = _remoteBudgetBps;
  figures.videoBudgetBps = _videoBudgetBps;
  figures.speedUploadBps = *_controls.speedUploadBps;
  figures.codec = codec();
  // The qualifier is needed: the member of the same name would otherwise hide the free function.
  return brevanta::encoderBudgetWithCap(cap, figures);
}

int32_t CameraSender::encoderBudgetWithCap(int32_t cap) {
  std::lock_guard lock(_encoderLock);
  return encoderBudgetLocked(cap);
}

// Needs a live encoder; callers check first.
void CameraSender::setBitrateLocked(int32_t bps) {
  _encoderBitrate = bps;
  _encoder->setBitrate(bps);
}

void CameraSender::dropEncoderLocked() {
  // Invalidated explicitly because others may hold the shared_ptr too, so the reset alone need not
  // end the encoder.
  if (_encoder) _encoder->invalidate();
  _encoder.reset();
}

bool CameraSender::prepareEncoderLocked(int32_t width, int32_t height) {
  // Checked under the lock: a frame or black tick that raced with stop must not make a new encoder.
  if (_stopped) return false;
  // A frame rate of zero or less counts as 1.
  const int32_t fps = std::max(1, _controls.videoFPS->load());
  const int64_t codec = this->codec();
  // Size, frame rate and codec are compared here, so a change in one of them replaces the encoder
  // at the next picture. Mode, key-frame interval, priority and profile are not: applyEncoderWish
  // has to drop the encoder for those.
  if (_encoder && _encoderSize == PictureSize{width, height} && _encoderFPS == fps && _encoderCodec == codec)
    return true;
  dropEncoderLocked();
  _encoderConstant = _wish.mode == 2;
  const int32_t nominal = cappedNominalBitrate(width, height, *_controls.videoFPS, codec, *_controls.maxVideoBitrate);
  // The stored budgets apply from the first picture, including those that arrived while there was
  // no encoder.
  const int32_t bitrate = encoderBudgetLocked(nominal);
  CameraEncoderSettings settings;
  settings.kind = codec;
  settings.width = width;
  settings.height = height;
  settings.fps = fps;
  settings.bitrate = bitrate;
  settings.keyFrameSeconds = _wish.keyFrame > 0 ? _wish.keyFrame : 2.0;
  settings.constantBitrate = _encoderConstant;
  // The wish is a percentage: 200 gives 2.0, and 0 or less gives 1.5.
  settings.peakFactor = _wish.peak > 0 ? _wish.peak / 100.0 : 1.5;
  settings.priority = _wish.priority;
  settings.tenBit = _wish.profile == 2 && codec == 0;
  auto encoder = _factory ? _factory(settings, _output) : nullptr;
  if (!encoder && settings.tenBit) {
    systemLog("BrevantaLink: this device cannot encode 10-bit H.265 here, using 8-bit");
    settings.tenBit = false;
    encoder = _factory(settings, _output);
  }
  // Recorded even when no encoder was made. That does not block a retry, since the reuse test
  // above also requires a live _encoder.
  _encoderSize = PictureSize{width, height};
  _encoderFPS = fps;
  _encoderCodec = codec;
  if (!encoder) {
    char line[160];
    std::snprintf(line, sizeof line, "BrevantaLink: video encoder not available for %zux%zu",
                  static_cast<size_t>(width), static_cast<size_t>(height));
    systemLog(line);
    return false;
  }
  _encoder = std::move(encoder);
  _encoderBitrate = bitrate;
  LinkLog("guest camera encoder: %zux%zu @ %d, target %d kbps (nominal %d, speed cap %d, host wish %d, REMB %d kbps)",
          static_cast<size_t>(width), static_cast<size_t>(height), fps, bitrate / 1000, nominal / 1000,
          _controls.speedUploadBps->load() / 1250, _remoteBudgetBps / 1000, _videoBudgetBps / 1000);
  return true;
}

// Takes the encoder lock again while submitVideo or sendBlackFrame holds it, so this too relies on
// the lock being recursive.
MediaTime CameraSender::forwardTime(MediaTime t) {
  std::lock_guard lock(_encoderLock);
  // An invalid, equal or earlier time becomes the last one plus 1 ms, which keeps the output
  // strictly increasing across camera and black pictures.
  if (_lastPTS.valid() && (!t.valid() || !later(t, _lastPTS))) t = plusOneMillisecond(_lastPTS);
  if (!t.valid()) t = MediaTime{0, 1'000'000};
  _lastPTS = t;
  return t;
}

void CameraSender::submitVideo(const PixelBufferRef& picture, MediaTime time) {
  // A cheap early exit without waiting for the lock; the test is repeated under it because mute or
  // stop may change in between.
  if (!picture || *_controls.videoMuted || _stopped) return;
  std::lock_guard lock(_encoderLock);
  if (*_controls.videoMuted || _videoSuspended || _stopped) return;
  // A positive edge from the host replaces the tier's edge, even when the tier's is smaller.
  const int32_t edge = _remoteEdge > 0 ? _remoteEdge : _adaptiveEdge;
  PixelBufferRef scaled = _scaler.scaled(picture, edge);
  if (prepareEncoderLocked(scaled->width(), scaled->height())) _encoder->encode(std::move(scaled), forwardTime(time));
}

void CameraSender::setVideoMuted(bool muted) {
  // The exchange returns the old value, so setting the same state twice asks for no key frame.
  if (_controls.videoMuted->exchange(muted) != muted) requestKeyFrameForSwitch();
}

void CameraSender::requestKeyFrameForSwitch() {
  std::lock_guard lock(_encoderLock);
  if (_encoder) _encoder->requestKeyFrame();
}

void CameraSender::sendBlackFrame() {
  std::lock_guard lock(_encoderLock);
  if (!*_controls.videoMuted || _videoSuspended || _stopped) return;
  // With a live encoder its own size is kept, so muting does not force a new one; without one the
  // default size is used.
  const PictureSize size = _encoder ? _encoderSize : kBlackFrameDefaultSize;
  if (!prepareEncoderLocked(size.width, size.height)) return;
  auto black = PixelBuffer::create(PixelFormat::NV12, size.width, size.height);
  if (!black) return;
  black->fillBlack();
  // The same clock as the camera's pictures, so that times stay in step across a mute and an unmute.
  const MediaTime now{_clock.nowNanos() / 1000, 1'000'000};
  _encoder->encode(std::move(black), forwardTime(now));
}

void CameraSender::requestKeyFrameNow() {
  const double now = _clock.nowSeconds();
  {
    std::lock_guard lock(_keyM);
    // At 30 fps, requests less than 33.3 ms after the last accepted one are dropped. A dropped
    // request does not move the time, so a steady stream still gets through.
    if (now - _lastKeyRequestAt < 1.0 / std::max(1, _controls.videoFPS->load())) return;
    _lastKeyRequestAt = now;
  }
  // _keyM is released by now. applyQualityWish comes here holding the encoder lock, so waiting for
  // that lock with _keyM held could deadlock two threads.
  std::lock_guard lock(_encoderLock);
  if (_encoder) _encoder->requestKeyFrame();
}

void CameraSender::applyVideoBudget(uint32_t remb) {
  // An implausible figure changes nothing, not even the count.
  if (remb > kMaxSensibleRemb) return;
  const int32_t audio = audioBitrateForBudget(remb);
  std::lock_guard lock(_encoderLock);
  _videoBudgetBps = static_cast<int32_t>(remb);
  _rembCount += 1;
  const CameraRoom room = cameraRoomForBudget(remb, audio);
  if (room.paused != _videoSuspended) {
    _videoSuspended = room.paused;
    if (room.paused) {
      // submitVideo and sendBlackFrame return early while suspended, so no encoder comes back
      // before a figure with enough room.
      dropEncoderLocked();
      LinkLog("guest camera paused: %.0f kbps budget, audio %.0f kbps, video room %.0f kbps", remb / 1000.0,
              audio / 1000.0, std::max<double>(0, static_cast<double>(room.room - 8000) / 1000.0));
    } else {
      LinkLog("guest camera resumed: %.0f kbps budget, audio %.0f kbps, video room %.0f kbps", remb / 1000.0,
              audio / 1000.0, static_cast<double>(room.room - 8000) / 1000.0);
    }
  }
  const CameraTier::Step step = _tier.update(remb, _clock.nowSeconds());
  _adaptiveEdge = _tier.edge();
  if (step.changed()) {
    LinkLog("guest camera REMB: %.2f Mbps budget, tier %d -> %d, adaptive edge %d (speed %.2f Mbps, host wish %.2f Mbps)",
            remb / 1e6, step.from, step.to, _adaptiveEdge, _controls.speedUploadBps->load() / 1e6, _remoteBudgetBps / 1e6);
  }
  // Right after a resume there is no encoder yet; the next picture makes one with this budget.
  if (_encoder && !_videoSuspended) setBitrateLocked(encoderBudgetLocked(cappedNominalLocked()));
}

void CameraSender::applyQualityWish(const QualityWish& wish) {
  std::lock_guard lock(_encoderLock);
  // The revision is left out, so a wish that differs only there is ignored.
  if (wish.edge == _quality.edge && wish.fps == _quality.fps && wish.kbps == _quality.kbps) return;
  const int32_t previousEdge = _remoteEdge;
  _quality = wish;
  _remoteEdge = wish.edge;
  // Bounded by the display reader to 100,000 kbps, so the product fits.
  _remoteBudgetBps = static_cast<int32_t>(std::clamp<int64_t>(static_cast<int64_t>(wish.kbps) * 1000, 0, INT32_MAX));
  if (wish.edge > 0 && wish.edge != previousEdge) requestKeyFrameNow();
  if (wish.edge != 0 || wish.kbps != 0) {
    LinkLog("host camera wish: edge %d, fps %d, bitrate %d kbps, revision %d (REMB %.2f Mbps, speed up %.2f Mbps)",
            wish.edge, wish.fps, wish.kbps, wish.revision, _videoBudgetBps / 1e6, _controls.speedUploadBps->load() / 1e6);
  }
  if (_encoder) setBitrateLocked(encoderBudgetLocked(cappedNominalLocked()));
}

void CameraSender::applyEncoderWish(const EncoderWish& wish) {
  std::lock_guard lock(_encoderLock);
  if (wish == _wish) return;
  const EncoderWish old = _wish;
  // Stored even without an encoder, so that the next one is built from it. A wish without a
  // bitrate puts back the default cap.
  _wish = wish;
  *_controls.maxVideoBitrate = wish.kbps > 0
                                   ? static_cast<int32_t>(std::min<int64_t>(int64_t{wish.kbps} * 1000, INT32_MAX))
                                   : _controls.defaultMaxBitrate->load();
  LinkLog("host encoder wish: bitrate %d kbps, mode %d, key %d s, peak %d%%, priority %d, profile %d", wish.kbps,
          wish.mode, wish.keyFrame, wish.peak, wish.priority, wish.profile);
  if (!_encoder) return;
  if ((old.mode == 2) != (wish.mode == 2) || old.keyFrame != wish.keyFrame || old.priority != wish.priority ||
      (old.profile == 2) != (wish.profile == 2)) {
    dropEncoderLocked();  // the next picture makes one with the new settings
    return;
  }
  if (old.peak != wish.peak) _encoder->setPeakFactor(wish.peak > 0 ? wish.peak / 100.0 : 1.5);
  // In place, without the network budget: the next REMB, quality wish or new encoder applies it again.
  setBitrateLocked(cappedNominalLocked());
}

void CameraSender::stop() {
  // Set before taking the lock: a thread waiting for it sees the flag once it gets in, and an
  // encoder made by the current holder is dropped below.
  _stopped = true;
  std::lock_guard lock(_encoderLock);
  dropEncoderLocked();
  _scaler.reset();
}

CameraSender::Snapshot CameraSender::snapshot() const {
  std::lock_guard lock(_encoderLock);
  Snapshot s;
  // The encoder figures below outlast a dropped encoder, so this flag tells whether they describe
  // a live one.
  s.hasEncoder = _encoder != nullptr;
  s.encoderSize = _encoderSize;
  s.encoderFPS = _encoderFPS;
  s.encoderConstant = _encoderConstant;
  s.encoderBitrate = _encoderBitrate;
  s.videoBudgetBps = _videoBudgetBps;
  s.rembCount = _rembCount;
  s.adaptiveEdge = _adaptiveEdge;
  s.remoteEdge = _remoteEdge;
  s.remoteBudgetBps = _remoteBudgetBps;
  s.tier = _tier.tier();
  s.suspended = _videoSuspended;
  return s;
}

}  // namespace brevanta
