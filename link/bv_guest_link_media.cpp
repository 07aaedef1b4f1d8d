// The guest link's media roads: camera send and adaptive bitrate, audio send, return audio, program receive
// and the network meter.
#include "link/bv_guest_link.h"

#include "link/bv_opus_decoder.h"
#include "link/bv_video_decoder.h"
#include "link/camera_budget.h"
#include "link/link_log.h"
#include "link/opus_receiver.h"
#include "link/stale_picture_filter.h"
#include "platform/system_log.h"

#include <cstdio>

namespace brevanta {

// Carries media between the link's owner and its Janus connections, and measures the traffic.
// Outgoing pictures and sound pass through an encoder to the current publisher, which is copied
// out under _m and used after that lock is released. Incoming program pictures and return audio
// are decoded in callbacks attached to each subscriber; these hold the link weakly, so that they
// cannot keep it alive. measureNetwork takes the byte and frame counts of all of these and turns
// them into the display's network field, the program bitrate request and the owner's network
// callback.
CameraSender& BVGuestLink::camera() {
  // Built on first use by whichever caller comes first; the others wait and get the same sender.
  // It could not be built in the constructor, where weak_from_this() is still empty.
  std::call_once(_cameraOnce, [this] {
    // The link owns the sender and the sender keeps this callback, so a strong reference would
    // keep the link alive for good.
    std::weak_ptr<BVGuestLink> weak = weak_from_this();
    auto output = [weak](const std::vector<uint8_t>& data, uint32_t timestamp) {
      auto self = weak.lock();
      if (!self) return;
      std::shared_ptr<janus::Publisher> publisher;
      {
        std::lock_guard lock(self->_m);
        publisher = self->_publisher;
      }
      // Pictures encoded before the publisher exists are dropped here.
      if (publisher) publisher->sendVideo(data.data(), data.size(), timestamp);
    };
    _camera = CameraSender::create(videoEncoderFactory(), std::move(output), _clock);
    // The sender gets the addresses of the link's own fields, so later changes reach it without
    // another call, and those fields must outlive its use of them.
    _camera->bindControls(
        {&_codec, &_videoFPS, &_maxVideoBitrate, &_defaultMaxBitrate, &_speedUploadBps, &_videoMuted});
  });
  return *_camera;
}

void BVGuestLink::submitVideo(PixelBufferRef picture, MediaTime time) {
  // After a stop, pictures are dropped before camera() could create a sender for them.
  if (_stopped) return;
  camera().submitVideo(picture, time);
}

void BVGuestLink::requestKeyFrameNow() { camera().requestKeyFrameNow(); }

void BVGuestLink::applyVideoBudget(uint32_t bitrate) {
  // An estimate above the limit is ignored as a whole: neither the audio nor the video bitrate
  // changes.
  if (bitrate > kMaxSensibleRemb) return;
  {
    std::lock_guard audio(_audioM);
    _opus->setBitrate(audioBitrateForBudget(bitrate));
  }
  camera().applyVideoBudget(bitrate);
}

void BVGuestLink::applyEncoderWish(const EncoderWish& wish) { camera().applyEncoderWish(wish); }

void BVGuestLink::applyQualityWish(const QualityWish& wish) { camera().applyQualityWish(wish); }

void BVGuestLink::sendBlackFrame() { camera().sendBlackFrame(); }

// Goes through camera(), so a link that never sent a picture creates its sender here and then
// stops it.
void BVGuestLink::releaseEncoderLocked() { camera().stop(); }

void BVGuestLink::submitAudio(const float* interleavedStereo, int32_t frames) {
  if (_stopped) return;
  // Held through encoding and sending, so calls from two threads cannot mix their packets and a
  // bitrate change cannot fall in the middle. _m is taken inside it; taking the two in the
  // opposite order elsewhere could deadlock.
  std::lock_guard audio(_audioM);
  std::shared_ptr<janus::Publisher> publisher;
  {
    std::lock_guard lock(_m);
    publisher = _publisher;
  }
  // Nothing is buffered before the link publishes.
  if (!publisher) return;
  // Valid only while publisher is held in this call, so the packet callback must not be kept after
  // submit returns.
  janus::Publisher* out = publisher.get();
  _opus->submit(interleavedStereo, frames, _audioMuted,
                [out](const uint8_t* packet, size_t size, uint32_t timestamp) { out->sendAudio(packet, size, timestamp); });
}

// A plain count on which no other data depends, so relaxed order is enough; measureNetwork turns
// it into a frame rate.
void BVGuestLink::noteProgramFrame() { _programFrames.fetch_add(1, std::memory_order_relaxed); }

void BVGuestLink::attachProgramDecoders(janus::Subscriber& subscriber) {
  std::weak_ptr<BVGuestLink> weak = weak_from_this();
  std::shared_ptr<BVVideoDecoder> decoders[2];
  // One per subscription: a new subscription is a new timeline.
  auto fresh = std::make_shared<StalePictureFilter>();
  // Kind 0 serves H.265 and kind 1 H.264, as the frame callback below picks them. Both are made up
  // front because the codec is given with each frame.
  for (int kind = 0; kind < 2; ++kind) {
    auto decoder = BVVideoDecoder::initWithKind(kind);
    decoder->setNativeOutput(true);
    decoder->setOnPicture([weak, fresh](PixelBufferRef picture, uint32_t timestamp) {
      auto self = weak.lock();
      if (!self) return;
      // Decoded all the same, so later pictures keep their references; only not shown.
      if (!fresh->take(timestamp, self->now())) return;
      if (auto callback = self->onProgramPicture.get()) callback(std::move(picture), timestamp);
    });
    decoder->setOnNeedKeyFrame([weak] {
      if (auto self = weak.lock()) self->requestProgramKeyFrame();
    });
    decoders[kind] = std::move(decoder);
  }
  // The decoders live as long as the subscription keeps this callback.
  subscriber.onVideoFrame = [hevc = decoders[0], h264 = decoders[1]](const std::byte* data, size_t size,
                                                                     uint32_t timestamp, janus::VideoCodec codec) {
    auto& decoder = codec == janus::VideoCodec::H265 ? hevc : h264;
    decoder->decodeAnnexB(reinterpret_cast<const uint8_t*>(data), size, timestamp);
  };
  subscriber.onKeyframeNeeded = [weak] {
    if (auto self = weak.lock()) self->requestProgramKeyFrame();
  };
}

void BVGuestLink::attachReturnAudio(janus::Subscriber& subscriber) {
  std::weak_ptr<BVGuestLink> weak = weak_from_this();
  // A receiver of its own: when the host publishes its return feed again, two subscriptions overlap on
  // two receive threads, and one decoder state must not serve both.
  auto receiver = std::make_shared<OpusReceiver>(BVOpusDecoder::initWithChannels(2), "host sound", _clock);
  subscriber.onAudioPacket = [weak, receiver](const std::byte* payload, size_t size, uint32_t, uint16_t sequence) {
    auto self = weak.lock();
    if (!self) return;
    // Fetched once per packet. The packet is passed to the receiver even when no callback is set,
    // so the receiver misses nothing if one is set later.
    const auto callback = self->onReturnAudio.get();
    receiver->receive(reinterpret_cast<const uint8_t*>(payload), size, sequence,
                      [&callback](const float* samples, int32_t frames) {
                        if (callback) callback(samples, frames);
                      });
  };
}

// Gives the result of the last measureNetwork round, not a fresh measurement. The lock is needed
// because that round updates _meter.
double BVGuestLink::uploadBitsPerSecond() const {
  std::lock_guard lock(_m);
  return _meter.upload();
}

double BVGuestLink::downloadBitsPerSecond() const {
  std::lock_guard lock(_m);
  return _meter.download();
}

uint64_t BVGuestLink::uploadBytes() const {
  std::lock_guard lock(_m);
  return _meter.sentTotal();
}

uint64_t BVGuestLink::downloadBytes() const {
  std::lock_guard lock(_m);
  return _meter.receivedTotal();
}

// Works in steps: copy the pointers under _m, read their counters without it, then lock again to
// update the meter and the display text.
void BVGuestLink::measureNetwork() {
  std::shared_ptr<janus::Publisher> publisher;
  std::vector<std::shared_ptr<janus::Subscriber>> subscriptions;
  std::shared_ptr<janus::Subscriber> program;
  {
    std::lock_guard lock(_m);
    if (_stopped) return;
    publisher = _publisher;
    for (const auto& [id, subscriber] : _subs) subscriptions.push_back(subscriber);
    if (auto it = _subs.find(_programFeed); !_programFeed.empty() && it != _subs.end()) program = it->second;
  }
  // A publisher or subscription that has gone adds nothing, so these sums can be lower than in the
  // round before.
  uint64_t sent = publisher ? publisher->bytesSent() : 0;
  uint64_t received = publisher ? publisher->bytesReceived() : 0;
  for (const auto& subscriber : subscriptions) {
    sent += subscriber->bytesSent();
    received += subscriber->bytesReceived();
  }
  NetworkMeter::Reading reading;
  {
    std::lock_guard lock(_m);
    reading = _meter.measure(sent, received, now(), _programFrames);
    LinkLog("guest network: up %.0f kbps, down %.0f kbps, program %llu frames / %.1f fps (%.2fs)",
            reading.upload / 1000, reading.download / 1000, static_cast<unsigned long long>(reading.frames),
            reading.fps, reading.dt);
    _netText = NetworkText(reading.upload, reading.download, reading.sentTotal, reading.receivedTotal, reading.fps);
    rebuildLocked();
  }
  // Sent after the lock is released, with the network text just rebuilt.
  sendDisplay();
  ProgramReceptionMeter::Counts programCounts;
  if (program) {
    const auto packets = program->videoPackets();
    // The subscriber's address goes along with its counters to tell which subscription they belong
    // to. Without a program the empty counts are still passed on.
    programCounts = {program.get(), program->bytesReceived(), packets.received, packets.abandoned};
  }
  const ProgramReception programIn = _programReception.take(programCounts, reading.dt);
  // Rounds of half a second or less do not move the budget. _stopped is looked at again because
  // the link may have been stopped since the lock was released.
  if (program && reading.dt > 0.5 && !_stopped) {
    const auto step = _programBudget.update(reading.fps, now(), programIn);
    if (step.broken) {
      // The total is arrived plus given up: 480 arrived and 20 given up are logged as 20 of 500.
      LinkLog("guest program broken: %.0f kbps arrived, %llu of %llu packets given up, %.1f fps",
              programIn.bps / 1000, static_cast<unsigned long long>(programIn.abandoned),
              static_cast<unsigned long long>(programIn.packets + programIn.abandoned), reading.fps);
    }
    // Only a change is logged, but the request below goes out in every round that gets here. The
    // division drops the remainder: 1,250,900 is shown as 1250 kbps.
    if (step.changed) {
      char line[128];
      std::snprintf(line, sizeof line, "BrevantaLink: program budget %d kbps (%.1f fps received)", step.target / 1000,
                    reading.fps);
      systemLog(line);
    }
    program->requestBitrate(static_cast<uint32_t>(step.target));
  }
  // Called without _m held, so the owner may use the getters above from inside it. It also runs
  // when the budget step was skipped.
  if (auto callback = onNetwork.get()) callback(reading.upload, reading.download);
}

}  // namespace brevanta
