/*
 * Turns Annex-B access units into pictures and holds back those that predict from damage.
 * decodeAnnexB keeps the parameter sets, gathers the slices and gives them to a session with a
 * tag; handleOutput gets the tag back and decides whether the picture is shown. Output records
 * damage in _damagedAt, which input reads before the next unit. _m is never held while waiting on
 * a session or running a callback, since handleOutput takes it too.
 */
#include "link/bv_video_decoder.h"

#include "link/annex_b.h"
#include "platform/clock.h"
#include "platform/system_log.h"

#include <cstdio>

namespace brevanta {

// The object must be owned by a shared_ptr: without one, weak_from_this in buildSession is empty
// and no output would arrive.
std::shared_ptr<BVVideoDecoder> BVVideoDecoder::initWithKind(int64_t kind) {
  std::shared_ptr<BVVideoDecoder> decoder(new BVVideoDecoder());
  decoder->_hevc = kind == 0;
  return decoder;
}

BVVideoDecoder::~BVVideoDecoder() { invalidate(); }

namespace {

bool storeIfChanged(std::vector<uint8_t>& stored, std::span<const uint8_t> unit) {
  if (stored.size() == unit.size() && std::equal(unit.begin(), unit.end(), stored.begin())) return false;
  stored.assign(unit.begin(), unit.end());
  return true;
}

}  // namespace

void BVVideoDecoder::decodeAnnexB(const uint8_t* bytes, uint64_t size, uint32_t timestamp90k) {
  if (!bytes || size > kMaxAccessUnitBytes) return;
  std::vector<uint8_t> picture;
  picture.reserve(static_cast<size_t>(size) + VideoDecompressionSession::kInputPadding);
  bool key = false;
  bool changed = false;
  // The whole unit is read before the session is touched, so new parameter sets apply to the
  // slices that came with them. The sets stay out of picture, as buildSession passes them
  // separately.
  for (const auto& unit : splitAnnexB(bytes, static_cast<size_t>(size))) {
    if (unit.size() < 2) continue;
    if (_hevc) {
      const int t = hevcNalType(unit[0]);
      if (t == 32) changed |= storeIfChanged(_vps, unit);
      else if (t == 33) changed |= storeIfChanged(_sps, unit);
      else if (t == 34) changed |= storeIfChanged(_pps, unit);
      if (t >= 16 && t <= 23) key = true;
      if (t < 32) appendNalUnit(picture, unit);
    } else {
      const int t = h264NalType(unit[0]);
      if (t == 7) changed |= storeIfChanged(_sps, unit);
      else if (t == 8) changed |= storeIfChanged(_pps, unit);
      if (t == 5) key = true;
      if (t == 1 || t == 5) appendNalUnit(picture, unit);
    }
  }

  std::shared_ptr<VideoDecompressionSession> session;
  {
    std::lock_guard lock(_m);
    if (_invalidated) return;
    session = _session;
  }
  if (changed || !session) {
    if (!buildSession()) {
      // A unit holding only parameter sets asks for nothing, as no picture was lost.
      if (!picture.empty()) needKeyFrame();
      return;
    }
    std::lock_guard lock(_m);
    session = _session;
  }
  if (picture.empty() || !session) return;

  // With the last key frame at serial 1 and damage at 2, 2 > 1 stops delta frames here until a key
  // frame comes. Held frames take no serial.
  if (_damagedAt.load() > _keySerial) _awaitingKey = true;
  if (_awaitingKey && !key) {
    _heldTotal.fetch_add(1);
    needKeyFrame();
    reportStatistics();
    return;
  }
  const uint64_t serial = ++_serial;
  if (key) {
    _keySerial = serial;
    _awaitingKey = false;
  }
  _framesIn.fetch_add(1);
  if (key) _keys.fetch_add(1);
  // Serial 3, a key frame and timestamp 45000 pack to 3 << 33 | 1 << 32 | 45000, which
  // handleOutput takes apart again. That leaves 31 bits for the serial.
  if (!session->decodeFrame(std::move(picture), serial << 33 | uint64_t{key} << 32 | timestamp90k)) {
    // Refusals here and failed pictures share this counter, and a good picture clears it. At three
    // the session is dropped, and the next unit builds one from the stored sets.
    if (_failures.fetch_add(1) + 1 >= 3) {
      _failures.store(0);
      teardownSession();
      needKeyFrame();
    }
  }
  reportStatistics();
}

void BVVideoDecoder::reportStatistics() {
  const double now = Clock::system().nowSeconds();
  // The first call only starts the window. No timer runs, so a window closes with the first report
  // made five seconds or more later.
  if (_lastReport == 0) _lastReport = now;
  if (now - _lastReport < 5) return;
  char line[160];
  std::snprintf(line, sizeof line, "BrevantaLink: %s decoder: %d in, %d out, %d failed, %d key frames in %.0fs",
                _hevc ? "H.265" : "H.264", _framesIn.exchange(0), _framesOut.exchange(0), _framesFailed.exchange(0),
                _keys.exchange(0), now - _lastReport);
  systemLog(line);
  _lastReport = now;
}

// Drains and drops the old session first, so its pictures come out ahead of the new ones. False
// means no session is left: a set is missing, creation failed or the decoder was invalidated.
bool BVVideoDecoder::buildSession() {
  teardownSession();
  if ((_hevc && _vps.empty()) || _sps.empty() || _pps.empty()) return false;
  std::vector<uint8_t> parameterSets;
  if (_hevc) appendNalUnit(parameterSets, _vps);
  appendNalUnit(parameterSets, _sps);
  appendNalUnit(parameterSets, _pps);
  bool native = false;
  {
    std::lock_guard lock(_m);
    native = _nativeOutput;
  }
  std::weak_ptr<BVVideoDecoder> weak = weak_from_this();
  auto session = VideoDecompressionSession::create(
      _hevc ? VideoCodecType::HEVC : VideoCodecType::H264, parameterSets, native,
      [weak](int status, PixelBufferRef picture, uint64_t tag) {
        if (auto self = weak.lock()) self->handleOutput(status, std::move(picture), tag);
      });
  if (!session) return false;
  _awaitingKey = true;  // a new session holds no pictures to predict from
  {
    std::lock_guard lock(_m);
    if (!_invalidated) {
      _session = std::move(session);
      _sessionsBuilt.fetch_add(1);
      return true;
    }
  }
  // Invalidated while this one was being made: it never decodes anything.
  session->invalidate();
  return false;
}

void BVVideoDecoder::teardownSession() {
  std::shared_ptr<VideoDecompressionSession> session;
  {
    std::lock_guard lock(_m);
    session = std::move(_session);
  }
  // Pictures already handed to the old session still come out; only then does it go.
  if (session) {
    session->waitForAsynchronousFrames();
    session->invalidate();
  }
}

void BVVideoDecoder::handleOutput(int status, PixelBufferRef picture, uint64_t tag) {
  const uint64_t serial = tag >> 33;
  const bool key = (tag >> 32) & 1;
  const auto timestamp = static_cast<uint32_t>(tag);
  if (status == 0 && picture) {
    _failures.store(0);
    // With key 1 whole and damage at 2, 2 >= 1 holds pictures back; a whole key 9 moves
    // _wholeKeyAt to 9, and 2 >= 9 fails, so it shows. Both start at 0, so nothing shows before a
    // first whole key frame.
    if (key && serial > _damagedAt.load()) _wholeKeyAt = serial;
    if (_damagedAt.load() >= _wholeKeyAt) {
      // Decoded before the damage was known: it predicts from the damaged picture.
      _heldTotal.fetch_add(1);
      return;
    }
    _framesOut.fetch_add(1);
    if (auto callback = onPicture()) callback(std::move(picture), timestamp);
    return;
  }
  _framesFailed.fetch_add(1);
  _failedTotal.fetch_add(1);
  _failures.fetch_add(1);
  _damagedAt.store(std::max(_damagedAt.load(), serial));
  // Nothing more shows before a key frame: ask at once (the owner paces the requests).
  needKeyFrame();
}

void BVVideoDecoder::needKeyFrame() {
  if (auto callback = onNeedKeyFrame()) callback();
}

// The flag is set in the same locked step that takes the session, and buildSession checks it under
// _m before installing one, so none can slip in afterwards.
void BVVideoDecoder::invalidate() {
  std::shared_ptr<VideoDecompressionSession> session;
  {
    std::lock_guard lock(_m);
    _invalidated = true;
    _onPicture = nullptr;
    _onNeedKeyFrame = nullptr;
    session = std::move(_session);
  }
  if (session) {
    session->waitForAsynchronousFrames();
    session->invalidate();
  }
}

void BVVideoDecoder::waitForPictures() {
  std::shared_ptr<VideoDecompressionSession> session;
  {
    std::lock_guard lock(_m);
    session = _session;
  }
  if (session) session->waitForAsynchronousFrames();
}

BVVideoDecoder::PictureCallback BVVideoDecoder::onPicture() const {
  std::lock_guard lock(_m);
  return _onPicture;
}

void BVVideoDecoder::setOnPicture(PictureCallback callback) {
  std::lock_guard lock(_m);
  _onPicture = std::move(callback);
}

BVVideoDecoder::KeyFrameCallback BVVideoDecoder::onNeedKeyFrame() const {
  std::lock_guard lock(_m);
  return _onNeedKeyFrame;
}

void BVVideoDecoder::setOnNeedKeyFrame(KeyFrameCallback callback) {
  std::lock_guard lock(_m);
  _onNeedKeyFrame = std::move(callback);
}

bool BVVideoDecoder::nativeOutput() const {
  std::lock_guard lock(_m);
  return _nativeOutput;
}

// Read only when a session is built, so a change leaves the running session alone and applies from
// the next one.
void BVVideoDecoder::setNativeOutput(bool native) {
  std::lock_guard lock(_m);
  _nativeOutput = native;
}

BVVideoDecoder::Statistics BVVideoDecoder::windowStatistics() const {
  return Statistics{_framesIn.load(), _framesOut.load(), _framesFailed.load(), _keys.load()};
}

}  // namespace brevanta
