// The guest link's media roads: camera send and adaptive bitrate, audio send, return audio, program receive
// and the network meter. This file is where they attach to the link; until they are built, the link joins
// with both tracks but sends no media, and the subscriptions receive on the wire but nothing is decoded.
#include "link/bv_guest_link.h"

namespace brevanta {

void BVGuestLink::submitVideo(PixelBufferRef /*picture*/, MediaTime /*time*/) {}

void BVGuestLink::submitAudio(const float* /*interleavedStereo*/, int32_t /*frames*/) {}

void BVGuestLink::noteProgramFrame() { _programFrames.fetch_add(1, std::memory_order_relaxed); }

double BVGuestLink::uploadBitsPerSecond() const {
  std::lock_guard lock(_m);
  return _rates[0];
}

double BVGuestLink::downloadBitsPerSecond() const {
  std::lock_guard lock(_m);
  return _rates[1];
}

uint64_t BVGuestLink::uploadBytes() const {
  std::lock_guard lock(_m);
  return _totals[0];
}

uint64_t BVGuestLink::downloadBytes() const {
  std::lock_guard lock(_m);
  return _totals[1];
}

void BVGuestLink::requestKeyFrameNow() {
  std::lock_guard encoder(_encoderM);
  if (_encoder) _encoder->requestKeyFrame();
}

void BVGuestLink::applyVideoBudget(uint32_t bitrate) {
  std::lock_guard encoder(_encoderM);
  _videoBudgetBps = static_cast<int32_t>(std::min<uint32_t>(bitrate, INT32_MAX));
}

void BVGuestLink::applyEncoderWish(const EncoderWish& wish) {
  std::lock_guard encoder(_encoderM);
  _wish = wish;
}

void BVGuestLink::applyQualityWish(const QualityWish& wish) {
  std::lock_guard encoder(_encoderM);
  _quality = wish;
}

void BVGuestLink::attachProgramDecoders(janus::Subscriber& /*subscriber*/) {}

void BVGuestLink::attachReturnAudio(janus::Subscriber& /*subscriber*/) {}

void BVGuestLink::measureNetwork() {}

void BVGuestLink::sendBlackFrame() {}

void BVGuestLink::releaseEncoderLocked() {
  if (_encoder) _encoder->invalidate();
  _encoder.reset();
  _guestScaleSize = {};
}

}  // namespace brevanta
