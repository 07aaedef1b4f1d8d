/*
 * Takes a publisher through its life in a videoroom. start() attaches the plugin, the attach reply
 * sends the join, and the join reply either hands over to the media or completes the start. The
 * attach and join replies hold the publisher weakly, so a pending reply does not keep it alive and
 * cleans up the handle itself when it finds the publisher gone. State shared with stop() is
 * guarded by the Impl mutex, which is released before requests go out. Whichever of stop() and a
 * pending reply comes second gives up the handle, so it is given up once.
 */
#include "janus/publisher.h"

#include <optional>
#include <utility>

#include "janus/log.h"
#include "janus/publisher_impl.h"
#include "janus/release_on_thread.h"

namespace brevanta::janus {

namespace {

constexpr const char* kVideoRoomPlugin = "janus.plugin.videoroom";

// For requests sent while giving a handle up, where no outcome would change what happens next.
void ignoreReply(const Json&, const std::string&) {}

// For a handle whose publisher stopped while the gateway was still setting it up.
void abandonHandle(Session& session, const std::string& handleId, bool joined) {
  // The leave must go first, because the detach gives up the handle it is addressed to.
  if (joined) session.message(handleId, Json{{"request", "leave"}}, nullptr, ignoreReply);
  session.detach(handleId);
}

}  // namespace

std::shared_ptr<Publisher> Publisher::create(std::shared_ptr<Session> session) {
  // The constructor is private, so std::make_shared cannot reach it. Shared ownership is required:
  // weak_from_this() in start() depends on it.
  return std::shared_ptr<Publisher>(new Publisher(std::move(session)));
}

Publisher::Publisher(std::shared_ptr<Session> session) : impl_(std::make_unique<Impl>(std::move(session))) {}

Publisher::~Publisher() { stop(); }

bool Publisher::stopped() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stopped;
}

void Publisher::start(Options options, Events events, StartCompletion completion) {
  {
    std::lock_guard lock(impl_->mutex);
    // Copied before the options are moved from on the next line.
    impl_->display = options.display;
    impl_->options = std::move(options);
    impl_->events = std::move(events);
  }
  // The session is captured on its own so that the handle can still be detached when the publisher
  // no longer exists.
  impl_->session->attach(kVideoRoomPlugin, [weak = weak_from_this(), session = impl_->session,
                                            completion = std::move(completion)](const std::string& handleId,
                                                                                const std::string& error) {
    if (auto self = weak.lock()) {
      self->handleAttach(handleId, error, completion);
    } else if (error.empty()) {
      abandonHandle(*session, handleId, false);
    }
  });
}

void Publisher::handleAttach(const std::string& handleId, const std::string& error,
                             const StartCompletion& completion) {
  std::string display;
  bool accepted = false;
  bool wasStopped = false;
  {
    std::lock_guard lock(impl_->mutex);
    // The stop check and the storing of the handle share one lock: stop() either finds the handle
    // with its join marked as under way, or is noticed here.
    wasStopped = impl_->stopped;
    accepted = !wasStopped && error.empty();
    if (accepted) {
      impl_->handleId = handleId;
      impl_->joinInFlight = true;
      // The text this join will carry. handleJoin compares it with the latest one to catch a
      // change made in the meantime.
      display = impl_->display;
    }
  }
  if (wasStopped) {
    if (error.empty()) abandonHandle(*impl_->session, handleId, false);
    return;
  }
  if (!accepted) {
    if (completion) completion(error);
    return;
  }

  const std::weak_ptr<Publisher> weak = weak_from_this();
  HandleCallbacks callbacks;
  callbacks.event = [weak](const Json& data, const Json&) {
    if (auto self = weak.lock()) self->handleEvent(data);
  };
  callbacks.trickle = [weak](const Json& candidate) {
    if (auto self = weak.lock()) self->handleTrickle(candidate);
  };
  callbacks.hangup = [weak](const std::string&) {
    if (auto self = weak.lock()) self->handleHangup();
  };
  // Registered before the join is sent, so that events following the join find their handler.
  impl_->session->setHandleCallbacks(handleId, std::move(callbacks));

  const Config& config = impl_->session->config();
  Json body{{"request", "join"}, {"ptype", "publisher"}, {"room", config.room}, {"display", display}};
  if (!config.pin.empty()) body["pin"] = config.pin;
  impl_->session->message(
      handleId, body, nullptr,
      [weak, session = impl_->session, handleId, completion, display](const Json& reply, const std::string& error) {
        if (auto self = weak.lock()) {
          self->handleJoin(reply, error, completion, display, handleId);
        } else {
          // Its stop() left the leave and the detach to this reply.
          abandonHandle(*session, handleId, error.empty());
        }
      });
}

void Publisher::handleJoin(const Json& reply, const std::string& error, const StartCompletion& completion,
                           const std::string& sentDisplay, const std::string& handleId) {
  // Null both for a refused join and for a reply without plugin data; the error text tells the two
  // apart below.
  const Json* data = error.empty() ? pluginData(reply) : nullptr;
  bool wasStopped = false;
  std::optional<std::string> changedDisplay;
  {
    std::lock_guard lock(impl_->mutex);
    // Cleared under the same lock that reads `stopped`. A stop() before this point leaves the
    // handle to this reply, a later one gives it up itself.
    impl_->joinInFlight = false;
    wasStopped = impl_->stopped;
    if (!wasStopped && data) {
      const auto id = data->find("id");
      impl_->publisherId = id == data->end() ? std::string() : jsonText(*id);
      // Started as "a" and renamed to "b" before the reply, the publisher has joined as "a" and
      // sends a configure with "b" below.
      if (impl_->display != sentDisplay) changedDisplay = impl_->display;
    }
  }
  if (wasStopped) {
    // stop() saw the join under way and left the leave and the detach to this reply.
    abandonHandle(*impl_->session, handleId, error.empty());
    return;
  }
  if (!error.empty()) {
    if (completion) completion(error);
    return;
  }
  if (!data) {
    if (completion) completion("join reply without videoroom data");
    return;
  }
  // Outside the lock, since setDisplay takes the same non-recursive mutex.
  if (changedDisplay) setDisplay(*changedDisplay);

  if (const auto publishers = data->find("publishers"); publishers != data->end()) {
    const std::vector<Feed> feeds = parseFeeds(*publishers);
    feedsBack(feeds);
    if (!feeds.empty() && impl_->events.onPublishers) impl_->events.onPublishers(feeds);
  }

  // With media the completion travels on to the publish reply; without it the join alone counts as
  // success.
  if (impl_->options.video || impl_->options.audio) {
    startMedia(completion);
  } else if (completion) {
    completion("");
  }
}

void Publisher::setDisplay(const std::string& display) {
  std::string handleId;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->display = display;
    // Before the join reply the text is only kept: the reply sends the latest one.
    if (impl_->publisherId.empty()) return;
    handleId = impl_->handleId;
  }
  if (handleId.empty()) return;
  impl_->session->message(handleId, Json{{"request", "configure"}, {"display", display}}, nullptr,
                          [](const Json&, const std::string& error) {
                            if (!error.empty()) log("display update refused: " + error);
                          });
}

std::string Publisher::id() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->publisherId;
}

void Publisher::stop() {
  std::shared_ptr<rtc::PeerConnection> peerConnection;
  std::shared_ptr<rtc::Track> videoTrack;
  std::shared_ptr<rtc::Track> audioTrack;
  std::string handleId;
  bool joinInFlight = false;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    peerConnection = std::move(impl_->peerConnection);
    videoTrack = std::move(impl_->videoTrack);
    audioTrack = std::move(impl_->audioTrack);
    // Emptying the id also silences the media: candidates and offers look it up before sending and
    // drop out when it is empty.
    handleId = std::exchange(impl_->handleId, {});
    joinInFlight = impl_->joinInFlight;
    // Cleared under the mutex because the media copies these under it. A copy taken just before
    // may still run once.
    onKeyframeRequest = nullptr;
    onBitrate = nullptr;
  }
  // An empty id means there is no handle to give up yet; if the attach is still unanswered,
  // handleAttach detaches it.
  if (!handleId.empty() && !joinInFlight) abandonHandle(*impl_->session, handleId, true);
  if (peerConnection) {
    // Closed after the lock is released, because the connection's own callbacks take this mutex.
    peerConnection->close();
    releaseOnThread(std::move(peerConnection), std::move(videoTrack), std::move(audioTrack));
  }
}

void Publisher::handleTrickle(const Json& candidate) {
  std::shared_ptr<rtc::PeerConnection> peerConnection;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    peerConnection = impl_->peerConnection;
  }
  // The connection may still be null here; the gate queues candidates until handlePublishReply
  // opens it.
  impl_->candidateGate.add(peerConnection, candidate);
}

void Publisher::handleHangup() {
  if (stopped()) return;
  if (impl_->events.onConnection) impl_->events.onConnection(false);
}

}  // namespace brevanta::janus
