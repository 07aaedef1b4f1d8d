/*
 * Drives the signalling of one videoroom subscription from attach through join to the gateway's
 * offer, then passes later offers, candidates and hangups to the same object. The steps are
 * chained by session callbacks that hold only weak references, so a pending reply never keeps the
 * subscriber alive. The mutex in Impl guards the stopped flag, the handle id, the connection with
 * its tracks, and the owner's callbacks. Once stopped is set it stays set, so an instance cannot
 * be started again.
 */
#include "janus/subscriber.h"

#include <utility>

#include "janus/release_on_thread.h"
#include "janus/subscriber_impl.h"

namespace brevanta::janus {

namespace {

constexpr const char* kPlugin = "janus.plugin.videoroom";

}  // namespace

// The constructor is private, so std::make_shared cannot reach it. Shared ownership is required
// because start() takes weak_from_this().
std::shared_ptr<Subscriber> Subscriber::create(std::shared_ptr<Session> session, const Clock& clock) {
  return std::shared_ptr<Subscriber>(new Subscriber(std::move(session), clock));
}

Subscriber::Subscriber(std::shared_ptr<Session> session, const Clock& clock)
    : impl_(std::make_unique<Impl>(std::move(session), clock)) {}

// By now no weak reference can be locked, so no session callback can enter a handler while this
// runs.
Subscriber::~Subscriber() { stop(); }

void Subscriber::start(const std::string& feedId, StartCompletion completion) {
  std::weak_ptr<Subscriber> weak = weak_from_this();
  // Held separately because impl_ is gone when the subscriber is, yet the late handle must still
  // be detached.
  std::weak_ptr<Session> weakSession = impl_->session;
  impl_->session->attach(kPlugin, [weak, weakSession, feedId, completion](const std::string& handleId,
                                                                          const std::string& error) {
    if (auto self = weak.lock()) {
      self->handleAttach(handleId, error, feedId, completion);
    } else if (auto session = weakSession.lock(); session && !handleId.empty()) {
      session->detach(handleId);  // the subscriber went away while the attach was on its way
    }
  });
}

void Subscriber::handleAttach(const std::string& handleId, const std::string& error, const std::string& feedId,
                              const StartCompletion& completion) {
  if (!error.empty()) {
    report(completion, error);
    return;
  }
  std::weak_ptr<Subscriber> weak = weak_from_this();
  HandleCallbacks callbacks;
  callbacks.event = [weak](const Json& data, const Json& jsep) {
    if (auto self = weak.lock()) self->handleEvent(data, jsep);
  };
  callbacks.trickle = [weak](const Json& candidate) {
    if (auto self = weak.lock()) self->handleTrickle(candidate);
  };
  callbacks.hangup = [weak](const std::string&) {
    if (auto self = weak.lock()) self->ended();
  };
  // Registered before the handle becomes ours, so that a stop() from now on forgets them with the handle.
  impl_->session->setHandleCallbacks(handleId, std::move(callbacks));
  // The stopped check and the storing of the id share one lock with stop(). Either stop() finds
  // the id and detaches it, or it ran first and the handle is detached here, without calling the
  // completion.
  bool ours = false;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->stopped) {
      impl_->handleId = handleId;
      ours = true;
    }
  }
  if (!ours) {
    // Stopped while the attach was on its way: the handle would be left behind on the gateway.
    impl_->session->detach(handleId);
    return;
  }

  const Config& config = impl_->session->config();
  Json body = {{"request", "join"},
               {"ptype", "subscriber"},
               {"room", config.room},
               {"streams", Json::array({{{"feed", feedId}}})}};
  if (!config.pin.empty()) body["pin"] = config.pin;
  impl_->session->message(handleId, body, Json(), [weak, completion](const Json& reply, const std::string& error) {
    if (auto self = weak.lock()) self->handleJoin(reply, error, completion);
  });
}

void Subscriber::handleJoin(const Json& reply, const std::string& error, const StartCompletion& completion) {
  if (!error.empty()) {
    report(completion, error);
    return;
  }
  const auto jsep = reply.find("jsep");
  // A "jsep" that is present but not an object, such as null, counts as no offer.
  if (jsep == reply.end() || !jsep->is_object()) {
    report(completion, "no offer from Janus");
    return;
  }
  onOffer(textMember(*jsep, "sdp", ""), completion);
}

void Subscriber::handleEvent(const Json& data, const Json& jsep) {
  if (jsep.is_object() && textMember(jsep, "type", "") == "offer") {
    onOffer(textMember(jsep, "sdp", ""), nullptr);  // a renegotiation: its failure is not reported
  }
  const std::string kind = textMember(data, "videoroom", "");
  // For example, {"videoroom":"event","leaving":5} ends the feed, while an "event" without
  // "leaving" does not.
  if ((kind == "event" && data.contains("leaving")) || kind == "destroyed") ended();
}

void Subscriber::handleTrickle(const Json& candidate) {
  std::shared_ptr<rtc::PeerConnection> peerConnection;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    peerConnection = impl_->peerConnection;
  }
  // Before the first offer there is no connection yet: the gate keeps the candidate until it opens.
  impl_->candidateGate.add(peerConnection, candidate);
}

void Subscriber::ended() {
  // Called on a copy with the lock released, so the owner may call stop() from inside it even
  // though that clears onEnded.
  if (auto callback = copyLocked(impl_->mutex, onEnded)) callback();
}

void Subscriber::stop() {
  std::shared_ptr<rtc::PeerConnection> peerConnection;
  std::shared_ptr<rtc::Track> videoTrack;
  std::shared_ptr<rtc::Track> audioTrack;
  std::string handleId;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    // Moved out under the lock so that detaching and closing happen after it is released, and
    // handlers that take the lock meanwhile see stopped and no connection.
    peerConnection = std::exchange(impl_->peerConnection, nullptr);
    videoTrack = std::exchange(impl_->videoTrack, nullptr);
    audioTrack = std::exchange(impl_->audioTrack, nullptr);
    handleId = impl_->handleId;
    onVideoFrame = nullptr;
    onAudioPacket = nullptr;
    onEnded = nullptr;
    onKeyframeNeeded = nullptr;
  }
  // Empty while an attach is still pending; handleAttach() then detaches the handle when it
  // arrives.
  if (!handleId.empty()) impl_->session->detach(handleId);
  if (peerConnection) {
    peerConnection->close();
    releaseOnThread(std::move(peerConnection), std::move(videoTrack), std::move(audioTrack));
  }
}

bool Subscriber::stopped() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stopped;
}

void Subscriber::report(const StartCompletion& completion, const std::string& error) const {
  // The completion is null for renegotiations that came as events. stopped() has released the lock
  // before the completion runs, so it may call back into the subscriber.
  if (completion && !stopped()) completion(error);
}

// Read without the mutex; stop() leaves the counters alone, so the totals stay readable
// afterwards.
uint64_t Subscriber::bytesSent() const { return impl_->byteCount->sent.load(); }
uint64_t Subscriber::bytesReceived() const { return impl_->byteCount->received.load(); }

}  // namespace brevanta::janus
