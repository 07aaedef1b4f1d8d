// The publisher's media: a send-only peer connection with one video and one audio track, their handler
// chains, the "publish" offer and its answer, and the sending of encoded frames.
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "janus/candidates.h"
#include "janus/connection_grace.h"
#include "janus/log.h"
#include "janus/peer_configuration.h"
#include "janus/publisher.h"
#include "janus/publisher_impl.h"
#include "janus/random_ssrc.h"
#include "janus/release_on_thread.h"
#include "platform/h264_profile_level.h"
#include "rtc/h264_rtp_packetizer.h"
#include "rtc/h265_rtp_packetizer.h"
#include "rtc/pli_handler.h"
#include "rtc/remb_handler.h"
#include "rtc/rtcp_nack_responder.h"
#include "rtc/rtcp_sr_reporter.h"

namespace brevanta::janus {

namespace {

// Both payload types lie in the dynamic range, 96 to 127. Each is used in the offer and again in
// the packetizer's config, and the two must agree for the receiver to recognise the packets.
constexpr uint8_t kVideoPayloadType = 98;
constexpr uint8_t kAudioPayloadType = 111;
constexpr uint32_t kVideoClockRate = 90000;
constexpr uint32_t kAudioClockRate = 48000;
// With the profile and level that the H.264 encoder writes into its parameter sets.
std::string h264Fmtp() {
  return std::string("level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=") + kH264ProfileLevelId;
}
constexpr const char* kStreamId = "brevanta";
// The upper limit handed to both video packetizers; a larger NAL unit is split over several
// packets.
constexpr size_t kMaxVideoPayload = 1220;
// A key frame at a high bitrate runs to hundreds of packets and must stay repairable; audio needs less.
// Whatever the count, video keeps every packet of the last second: a whole key picture and its repairs.
constexpr size_t kVideoRetransmitHistory = 2048;
constexpr std::chrono::seconds kVideoRetransmitAge{1};
constexpr size_t kAudioRetransmitHistory = 512;

// The default options, 64000 bit/s and stereo, give
// "minptime=10;useinbandfec=1;maxaveragebitrate=64000;stereo=1;sprop-stereo=1".
std::string opusFmtp(const Publisher::Options& options) {
  std::string fmtp = "minptime=10;useinbandfec=1;maxaveragebitrate=" + std::to_string(options.audioBitrate);
  // Left out for mono, because Opus treats a missing stereo parameter as mono. The first parameter
  // speaks of receiving, the second of what is sent.
  if (options.stereo) fmtp += ";stereo=1;sprop-stereo=1";
  return fmtp;
}

// Handlers run first to last on the way out: packetizer, sender reports, retransmission, the two RTCP
// listeners, and the byte counter last so that it sees the packets as they leave and RTCP as it arrives.
std::shared_ptr<rtc::Track> addVideoTrack(rtc::PeerConnection& peerConnection, const Publisher::Options& options,
                                          const std::shared_ptr<ByteCount>& byteCount,
                                          std::function<void()> onPli, std::function<void(unsigned int)> onRemb) {
  const std::string cname = "brevanta-video";
  rtc::Description::Video section("video", rtc::Description::Direction::SendOnly);
  const bool h265 = options.codec == VideoCodec::H265;
  if (h265) {
    section.addH265Codec(kVideoPayloadType);
  } else {
    section.addH264Codec(kVideoPayloadType, h264Fmtp());
  }
  // The same SSRC is announced in the offer and stamped on the packets; with two different values
  // the receiver could not match the stream to its description.
  const uint32_t ssrc = randomSsrc();
  section.addSSRC(ssrc, cname, kStreamId, "video0");
  auto track = peerConnection.addTrack(std::move(section));

  auto config = std::make_shared<rtc::RtpPacketizationConfig>(ssrc, cname, kVideoPayloadType, kVideoClockRate);
  std::shared_ptr<rtc::MediaHandler> packetizer;
  if (h265) {
    // StartSequence accepts 3-byte and 4-byte start codes alike, which is the input sendVideo
    // promises to take.
    packetizer = std::make_shared<rtc::H265RtpPacketizer>(rtc::NalSeparator::StartSequence, config, kMaxVideoPayload);
  } else {
    packetizer = std::make_shared<rtc::H264RtpPacketizer>(rtc::NalSeparator::StartSequence, config, kMaxVideoPayload);
  }
  // This sets the head of the chain and each call below appends to its end, so the order of these
  // lines is the order of processing.
  track->setMediaHandler(std::move(packetizer));
  // Shares the packetizer's config, so that the sender reports describe the same SSRC and clock as
  // the packets.
  track->chainMediaHandler(std::make_shared<rtc::RtcpSrReporter>(config));
  track->chainMediaHandler(std::make_shared<rtc::RtcpNackResponder>(kVideoRetransmitHistory, kVideoRetransmitAge));
  track->chainMediaHandler(std::make_shared<rtc::PliHandler>(std::move(onPli)));
  track->chainMediaHandler(std::make_shared<rtc::RembHandler>(std::move(onRemb)));
  track->chainMediaHandler(makeByteCounter(byteCount));
  return track;
}

// Each Opus packet becomes one RTP packet.
std::shared_ptr<rtc::Track> addAudioTrack(rtc::PeerConnection& peerConnection, const Publisher::Options& options,
                                          const std::shared_ptr<ByteCount>& byteCount) {
  const std::string cname = "brevanta-audio";
  rtc::Description::Audio section("audio", rtc::Description::Direction::SendOnly);
  section.addOpusCodec(kAudioPayloadType, opusFmtp(options));
  const uint32_t ssrc = randomSsrc();
  section.addSSRC(ssrc, cname, kStreamId, "audio0");
  auto track = peerConnection.addTrack(std::move(section));

  auto config = std::make_shared<rtc::RtpPacketizationConfig>(ssrc, cname, kAudioPayloadType, kAudioClockRate);
  track->setMediaHandler(std::make_shared<rtc::RtpPacketizer>(config));
  track->chainMediaHandler(std::make_shared<rtc::RtcpSrReporter>(config));
  // Bounded by packet count alone, whereas the video responder is also given an age.
  track->chainMediaHandler(std::make_shared<rtc::RtcpNackResponder>(kAudioRetransmitHistory));
  track->chainMediaHandler(makeByteCounter(byteCount));
  return track;
}

// True when the frame went out. A track that is missing or not open yet drops it silently.
bool sendFrameOn(const std::shared_ptr<rtc::Track>& track, const uint8_t* data, size_t size, uint32_t rtpTimestamp,
                 const char* logPrefix) {
  // The track is null before the media starts, after stop(), and when the options did not ask for
  // this medium.
  if (!track || !track->isOpen()) return false;
  try {
    return track->sendFrame(reinterpret_cast<const rtc::byte*>(data), size, rtc::FrameInfo(rtpTimestamp));
  } catch (const std::exception& e) {
    log(logPrefix + std::string(e.what()));
    return false;
  }
}

}  // namespace

// Builds the connection and its tracks, wires the callbacks, stores everything unless stop() came
// first, and only then asks for the offer. The completion is called here when a step throws;
// otherwise it travels with the offer to handlePublishReply.
void Publisher::startMedia(StartCompletion completion) {
  // Keeps the publisher alive until this method returns, since `options` refers into its Impl.
  const std::shared_ptr<Publisher> keepAlive = shared_from_this();
  const std::weak_ptr<Publisher> weak = keepAlive;
  const Options& options = impl_->options;

  // Holds the publisher weakly, because the publisher owns the track that owns this handler. The
  // owner's function is copied under the mutex, which stop() also takes to clear it, and called
  // after the release, so it may call back into the publisher without a deadlock.
  auto onPli = [weak] {
    const auto self = weak.lock();
    if (!self) return;
    std::function<void()> callback;
    {
      std::lock_guard lock(self->impl_->mutex);
      callback = self->onKeyframeRequest;
    }
    if (callback) callback();
  };
  auto onRemb = [weak](unsigned int bitrate) {
    const auto self = weak.lock();
    if (!self) return;
    std::function<void(uint32_t)> callback;
    {
      std::lock_guard lock(self->impl_->mutex);
      callback = self->onBitrate;
    }
    if (callback) callback(bitrate);
  };

  std::shared_ptr<rtc::PeerConnection> peerConnection;
  std::shared_ptr<rtc::Track> videoTrack;
  std::shared_ptr<rtc::Track> audioTrack;
  try {
    // With automatic negotiation off, adding tracks produces no offer; it waits for
    // setLocalDescription at the end, when the callbacks are in place.
    peerConnection = std::make_shared<rtc::PeerConnection>(
        makeConfiguration(impl_->session->config().iceServers, /*disableAutoNegotiation=*/true));
    if (options.video) videoTrack = addVideoTrack(*peerConnection, options, impl_->byteCount, onPli, onRemb);
    if (options.audio) audioTrack = addAudioTrack(*peerConnection, options, impl_->byteCount);
  } catch (const std::exception& e) {
    if (completion) completion(std::string("cannot set up the media: ") + e.what());
    return;
  }

  // Looks the callback up at the moment of reporting, so a publisher that was stopped or destroyed
  // in the meantime yields an empty function.
  auto grace = std::make_shared<ConnectionGrace>(options.graceSeconds, [weak]() -> ConnectionGrace::Report {
    const auto self = weak.lock();
    if (!self || self->stopped()) return {};
    return self->impl_->events.onConnection;
  });
  // The connection's callback shares ownership of the grace object and so keeps it alive; nothing
  // else holds it after this method.
  peerConnection->onStateChange([grace](rtc::PeerConnection::State state) { grace->onState(state); });

  // The callbacks below are stored inside the connection, so a strong reference in them would keep
  // it alive for ever.
  const std::weak_ptr<rtc::PeerConnection> weakConnection = peerConnection;
  // Returns a copy taken under the lock. It is empty once stop() has run, which makes the
  // callbacks below send nothing more.
  auto handleIdOf = [](const Publisher& self) {
    std::lock_guard lock(self.impl_->mutex);
    return self.impl_->handleId;
  };
  peerConnection->onLocalCandidate([weak, weakConnection, handleIdOf](rtc::Candidate candidate) {
    const auto self = weak.lock();
    const auto connection = weakConnection.lock();
    if (!self || !connection) return;
    const std::string handleId = handleIdOf(*self);
    if (handleId.empty()) return;
    // Candidates are sent one by one as they are found, so the offer does not wait for gathering
    // to finish.
    self->impl_->session->trickle(handleId, candidateToJson(candidate, connection->localDescription()));
  });
  peerConnection->onGatheringStateChange([weak, handleIdOf](rtc::PeerConnection::GatheringState state) {
    // Tells the gateway that no more candidates will follow.
    if (state != rtc::PeerConnection::GatheringState::Complete) return;
    const auto self = weak.lock();
    if (!self) return;
    const std::string handleId = handleIdOf(*self);
    if (!handleId.empty()) self->impl_->session->trickle(handleId, Json{{"completed", true}});
  });
  peerConnection->onLocalDescription([weak, weakConnection, completion](rtc::Description description) {
    // Only an offer starts the publish request; a description of another type is ignored.
    if (description.type() != rtc::Description::Type::Offer) return;
    const auto self = weak.lock();
    if (!self || !weakConnection.lock()) return;
    self->sendOffer(description.generateSdp(), weakConnection, completion);
  });

  bool stored = false;
  {
    // Checking and storing are one step under the lock: either stop() finds the connection and
    // closes it, or this method sees the stop and closes it itself.
    std::lock_guard lock(impl_->mutex);
    if (!impl_->stopped) {
      impl_->peerConnection = peerConnection;
      impl_->videoTrack = videoTrack;
      impl_->audioTrack = audioTrack;
      stored = true;
    }
  }
  if (!stored) {
    // stop() came first and found nothing to close.
    peerConnection->close();
    releaseOnThread(std::move(peerConnection), std::move(videoTrack), std::move(audioTrack));
    return;
  }

  try {
    // Must come after the storing above. It sets off the offer, and the reply to that offer is
    // accepted only if Impl holds this very connection.
    peerConnection->setLocalDescription();
  } catch (const std::exception& e) {
    if (completion) completion(std::string("cannot gather candidates: ") + e.what());
  }
}

void Publisher::sendOffer(const std::string& sdp, const std::weak_ptr<rtc::PeerConnection>& weakConnection,
                          const StartCompletion& completion) {
  std::string handleId;
  {
    std::lock_guard lock(impl_->mutex);
    handleId = impl_->handleId;
  }
  // stop() has taken the handle, so the offer is dropped and the completion stays uncalled.
  if (handleId.empty()) return;
  // The flags repeat the options that decided which tracks were added, so the request and the
  // offer name the same media.
  const Json body{{"request", "publish"}, {"audio", impl_->options.audio}, {"video", impl_->options.video}};
  const Json jsep{{"type", "offer"}, {"sdp", sdp}};
  impl_->session->message(handleId, body, jsep,
                          [weak = weak_from_this(), weakConnection, completion](const Json& reply,
                                                                                const std::string& error) {
                            const auto self = weak.lock();
                            const auto connection = weakConnection.lock();
                            // A reply that arrives after stop() ends here, which keeps the promise
                            // that the completion is not called once the publisher is stopped.
                            if (!self || !connection || !self->holdsConnection(connection)) return;
                            self->handlePublishReply(reply, error, connection, completion);
                          });
}

void Publisher::handlePublishReply(const Json& reply, const std::string& error,
                                   const std::shared_ptr<rtc::PeerConnection>& peerConnection,
                                   const StartCompletion& completion) {
  const auto finish = [&completion](const std::string& text) {
    if (completion) completion(text);
  };
  if (!error.empty()) {
    finish(error);
    return;
  }
  const auto jsep = reply.find("jsep");
  // A request that succeeded but brought no session description leaves nothing to complete the
  // negotiation with, so it counts as a failure.
  if (jsep == reply.end()) {
    finish("no answer from Janus");
    return;
  }
  const std::string sdp = jsep->is_object() ? textMember(*jsep, "sdp", "") : std::string();
  try {
    // Parsing and applying the answer may both throw; either way the exception's text becomes the
    // start error.
    peerConnection->setRemoteDescription(rtc::Description(sdp, rtc::Description::Type::Answer));
  } catch (const std::exception& e) {
    finish(std::string("answer rejected: ") + e.what());
    return;
  }
  // Opened only now, because remote candidates cannot be added before the remote description is
  // set. The gate has been queueing those that came early.
  impl_->candidateGate.open(peerConnection);
  // Success means that the answer was accepted, not that media flows; the owner learns through
  // onConnection when the connection comes up.
  finish("");
}

bool Publisher::holdsConnection(const std::shared_ptr<rtc::PeerConnection>& peerConnection) const {
  std::lock_guard lock(impl_->mutex);
  return !impl_->stopped && impl_->peerConnection == peerConnection;
}

void Publisher::sendVideo(const uint8_t* data, size_t size, uint32_t rtpTimestamp) {
  std::shared_ptr<rtc::Track> track;
  {
    // Only the pointer is copied under the lock. The copy keeps the track alive if stop() runs
    // during the send, and the lock is not held while the frame is packetized.
    std::lock_guard lock(impl_->mutex);
    track = impl_->videoTrack;
  }
  // Dropped and failed frames stay out of the statistics.
  if (sendFrameOn(track, data, size, rtpTimestamp, "sendVideo: ")) impl_->sentStats.add(size);
}

void Publisher::sendAudio(const uint8_t* data, size_t size, uint32_t rtpTimestamp) {
  std::shared_ptr<rtc::Track> track;
  {
    std::lock_guard lock(impl_->mutex);
    track = impl_->audioTrack;
  }
  sendFrameOn(track, data, size, rtpTimestamp, "sendAudio: ");
}

// Relaxed order is enough for a running total that no other data depends on, and the atomic load
// needs no mutex.
uint64_t Publisher::bytesSent() const { return impl_->byteCount->sent.load(std::memory_order_relaxed); }

uint64_t Publisher::bytesReceived() const { return impl_->byteCount->received.load(std::memory_order_relaxed); }

}  // namespace brevanta::janus
