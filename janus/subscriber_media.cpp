// The subscriber's peer connection: answering offers, the receive chains, frames and audio packets,
// and the feedback its owner asks for.
#include <exception>
#include <functional>
#include <utility>

#include "janus/candidates.h"
#include "janus/peer_configuration.h"
#include "janus/release_on_thread.h"
#include "janus/rtp_reorder.h"
#include "janus/subscriber_impl.h"
#include "rtc/h264_rtp_depacketizer.h"
#include "rtc/h265_rtp_depacketizer.h"
#include "rtc/rtcp_receiving_session.h"

namespace brevanta::janus {

// Runs for the first offer and for renegotiations alike: the first makes the connection, later
// ones are set on the same one. The connection is built outside the lock, so a stop can come in
// between; that is why stopped is read again before the connection is stored.
void Subscriber::onOffer(const std::string& offerSdp, const StartCompletion& completion) {
  std::shared_ptr<rtc::PeerConnection> peerConnection;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    peerConnection = impl_->peerConnection;
  }
  const bool first = !peerConnection;
  if (first) {
    // Auto-negotiation stays on: the connection answers the offer by itself.
    peerConnection = std::make_shared<rtc::PeerConnection>(makeConfiguration(impl_->session->config().iceServers, false));
    // Must come before setRemoteDescription: setting the offer makes the connection produce its
    // answer, and without the callbacks nobody would send it.
    installPeerCallbacks(peerConnection, completion);
    bool stoppedMeanwhile = false;
    {
      std::lock_guard lock(impl_->mutex);
      stoppedMeanwhile = impl_->stopped;
      if (!stoppedMeanwhile) impl_->peerConnection = peerConnection;
    }
    if (stoppedMeanwhile) {
      peerConnection->close();
      // Never stored in impl_, so this path has to close the connection and let it go itself.
      releaseOnThread(std::move(peerConnection), nullptr, nullptr);
      return;
    }
  }
  try {
    peerConnection->setRemoteDescription(rtc::Description(offerSdp, "offer"));
  } catch (const std::exception& e) {
    report(completion, std::string("offer rejected: ") + e.what());
    return;
  }
  // A remote candidate needs a remote description to belong to, so those that came early are held
  // until the offer is set.
  if (first) impl_->candidateGate.open(peerConnection);
}

void Subscriber::installPeerCallbacks(const std::shared_ptr<rtc::PeerConnection>& peerConnection,
                                      const StartCompletion& completion) {
  // The subscriber holds the connection and the connection holds these callbacks, so strong
  // pointers here would form a cycle and neither would be freed.
  std::weak_ptr<Subscriber> weak = weak_from_this();
  std::weak_ptr<rtc::PeerConnection> weakConnection = peerConnection;

  peerConnection->onStateChange([weak](rtc::PeerConnection::State state) {
    // Other states, Disconnected among them, are passed over, since ICE can recover from that one.
    if (state != rtc::PeerConnection::State::Failed && state != rtc::PeerConnection::State::Closed) return;
    if (auto self = weak.lock()) self->ended();
  });
  peerConnection->onLocalCandidate([weak, weakConnection](rtc::Candidate candidate) {
    auto self = weak.lock();
    auto connection = weakConnection.lock();
    if (!self || !connection) return;
    // The id is copied under the lock and the session called without it, so no session call runs
    // with the mutex held.
    const std::string handleId = copyLocked(self->impl_->mutex, self->impl_->handleId);
    self->impl_->session->trickle(handleId, candidateToJson(candidate, connection->localDescription()));
  });
  peerConnection->onGatheringStateChange([weak](rtc::PeerConnection::GatheringState state) {
    if (state != rtc::PeerConnection::GatheringState::Complete) return;
    auto self = weak.lock();
    if (!self) return;
    const std::string handleId = copyLocked(self->impl_->mutex, self->impl_->handleId);
    // Tells the gateway that no more local candidates follow.
    self->impl_->session->trickle(handleId, Json{{"completed", true}});
  });
  // Installed once, with the first offer's completion: the answer to every later offer reports to it too.
  peerConnection->onLocalDescription([weak, completion](rtc::Description description) {
    auto self = weak.lock();
    // Descriptions of other types are not sent; in this exchange the gateway offers and the
    // subscriber answers.
    if (!self || description.type() != rtc::Description::Type::Answer) return;
    const std::string handleId = copyLocked(self->impl_->mutex, self->impl_->handleId);
    const Json body = {{"request", "start"}, {"room", self->impl_->session->config().room}};
    const Json jsep = {{"type", "answer"}, {"sdp", std::string(description)}};
    // The answer travels as the jsep of a "start" request. The completion waits for the gateway's
    // reply to that request, and an empty error means success.
    self->impl_->session->message(handleId, body, jsep, [weak, completion](const Json&, const std::string& error) {
      if (auto self = weak.lock()) self->report(completion, error);
    });
  });
  peerConnection->onTrack([weak](std::shared_ptr<rtc::Track> track) {
    if (auto self = weak.lock()) self->handleTrack(track);
  });
}

// Builds the receive chain by media type, then stores the track under the lock for the request
// methods. Tracks that are neither video nor audio are left without handlers.
void Subscriber::handleTrack(const std::shared_ptr<rtc::Track>& track) {
  const rtc::Description::Media media = track->description();
  std::weak_ptr<Subscriber> weak = weak_from_this();
  if (media.type() == "video") {
    const VideoCodec codec = videoCodecOf(media);
    auto reorder = std::make_shared<RtpReorder>(
        Clock::system(), [codec](const std::byte* payload, size_t size) { return startsKeyFrame(payload, size, codec); });
    // A lost retransmission is known before any frame comes out again: ask from the receive path itself.
    reorder->setKeyframeListener([weak, reorder = std::weak_ptr<RtpReorder>(reorder)] {
      auto self = weak.lock();
      auto r = reorder.lock();
      // exchange clears the flag as it reads it, so one raised flag leads to one request even if
      // two calls meet here.
      if (self && r && r->keyframeNeeded.exchange(false)) self->askForKeyframe();
    });
    // Incoming packets pass these last to first: counted, RTCP taken out, reordered, depacketized.
    if (codec == VideoCodec::H265) {
      track->setMediaHandler(std::make_shared<rtc::H265RtpDepacketizer>());
    } else {
      track->setMediaHandler(std::make_shared<rtc::H264RtpDepacketizer>());
    }
    track->chainMediaHandler(reorder);
    track->chainMediaHandler(std::make_shared<rtc::RtcpReceivingSession>());
    track->chainMediaHandler(makeByteCounter(impl_->byteCount));
    track->onFrame([weak, codec](rtc::binary frame, rtc::FrameInfo info) {
      if (auto self = weak.lock()) self->handleFrame(frame, info.timestamp, codec);
    });
    std::lock_guard lock(impl_->mutex);
    // Track and reorder buffer are stored under one lock, so requestKeyframe never pairs a new
    // track with an old buffer.
    impl_->videoTrack = track;
    impl_->reorder = reorder;
  } else if (media.type() == "audio") {
    // No depacketizer here: messages arrive as whole RTP packets, and handleAudio finds the
    // payload in them.
    track->setMediaHandler(std::make_shared<rtc::RtcpReceivingSession>());
    track->chainMediaHandler(makeByteCounter(impl_->byteCount));
    track->onMessage([weak](rtc::binary message) {
      if (auto self = weak.lock()) self->handleAudio(message);
    });
    std::lock_guard lock(impl_->mutex);
    impl_->audioTrack = track;
  }
}

void Subscriber::handleFrame(const rtc::binary& frame, uint32_t timestamp, VideoCodec codec) {
  // The callback is copied under the lock and called outside it, so it may call back into methods
  // that take the same mutex.
  auto deliver = copyLocked(impl_->mutex, onVideoFrame);
  if (!deliver) return;
  // Reached only when someone takes the frames; without a callback a frame is not counted either.
  impl_->frameStats.add(frame.size());
  deliver(frame.data(), frame.size(), timestamp, codec);
}

// An owner that set onKeyframeNeeded decides for itself when to ask; otherwise the request goes
// out through the throttle.
void Subscriber::askForKeyframe() {
  if (auto needed = copyLocked(impl_->mutex, onKeyframeNeeded)) {
    needed();
  } else {
    requestKeyframe();
  }
}

void Subscriber::handleAudio(const rtc::binary& message) {
  auto deliver = copyLocked(impl_->mutex, onAudioPacket);
  if (!deliver) return;
  if (const auto payload = audioPayload(message.data(), message.size())) {
    // The pointer leads into message, so the bytes are valid just for the duration of the call.
    deliver(message.data() + payload->offset, payload->size, payload->timestamp, payload->sequenceNumber);
  }
}

// The throttled request. The throttle gets the time, the number of key pictures begun so far and
// the measured answer time, and decides whether another request may go out.
void Subscriber::requestKeyframe() {
  std::shared_ptr<rtc::Track> track;
  {
    std::lock_guard lock(impl_->mutex);
    const auto& reorder = impl_->reorder;
    // Without a reorder buffer there are no answers to count and no measured time, so zero and the
    // default interval stand in.
    const uint32_t answers = reorder ? reorder->keyPicturesBegun.load() : 0;
    const int64_t interval = reorder ? reorder->keyAnswerNanos.load() : KeyframeThrottle::kIntervalNanos;
    // The track is tested first: with no track the throttle is not consulted, so a request that
    // cannot be sent does not use up its turn.
    if (!impl_->videoTrack || !impl_->keyframeThrottle.allow(impl_->clock.nowNanos(), answers, interval)) return;
    track = impl_->videoTrack;
  }
  track->requestKeyframe();
}

// Goes past the throttle and leaves its state untouched, so a later requestKeyframe is judged as
// if this one had not happened.
void Subscriber::requestKeyframeNow() {
  auto track = copyLocked(impl_->mutex, impl_->videoTrack);
  if (track) track->requestKeyframe();
}

uint32_t Subscriber::keyPicturesBegun() const {
  auto reorder = copyLocked(impl_->mutex, impl_->reorder);
  return reorder ? reorder->keyPicturesBegun.load() : 0;
}

double Subscriber::keyAnswerSeconds() const {
  auto reorder = copyLocked(impl_->mutex, impl_->reorder);
  // Nanoseconds to seconds: 500,000,000 gives 0.5. The default interval is returned until there is
  // a reorder buffer.
  return static_cast<double>(reorder ? reorder->keyAnswerNanos.load() : KeyframeThrottle::kIntervalNanos) * 1e-9;
}

Subscriber::VideoPackets Subscriber::videoPackets() const {
  auto reorder = copyLocked(impl_->mutex, impl_->reorder);
  if (!reorder) return {};
  // The counters are read one after another while packets may still arrive, so they can belong to
  // slightly different moments.
  return {reorder->packetsReceived.load(), reorder->packetsAbandoned.load(), reorder->keyPicturesSeen.load()};
}

// Does nothing before the video track exists, and the value is not kept for a track that comes
// later.
void Subscriber::requestBitrate(uint32_t bitrate) {
  auto track = copyLocked(impl_->mutex, impl_->videoTrack);
  if (track) track->requestBitrate(bitrate);
}

}  // namespace brevanta::janus
