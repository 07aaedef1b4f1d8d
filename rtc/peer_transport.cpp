// The transport half of PeerConnection::Impl: everything here runs on the ICE agent's thread, except
// receiveMedia, which runs on the connection's media thread, and sendMedia, which any sending thread
// may call.
#include <chrono>
#include <condition_variable>
#include <thread>

#include "platform/clock.h"
#include "rtc/debug_log.h"
#include "rtc/incoming_packet_filter.h"
#include "rtc/peer_connection_impl.h"

namespace brevanta::rtc {

namespace {

using namespace std::chrono_literals;

// Traffic silence after which a connected peer counts as Disconnected.
constexpr int64_t kSilenceNanos = 5'000'000'000;
// Sets how late silence is noticed: the check runs once per interval, so with the 5 s limit a
// quiet peer is reported roughly 5 to 6 s after its last datagram.
constexpr auto kWatchInterval = 1s;
// Without the peer's end of candidates libnice waits for more forever; this bounds the wait.
constexpr auto kConnectTimeout = 30s;
// Bounds what onReceived keeps before startDtls has created the transport. Further datagrams are
// dropped, which DTLS survives because a handshake flight is sent again when no answer comes.
constexpr size_t kMaxEarlyDtls = 8;
// What the media thread may fall behind by before datagrams are dropped here instead of in the kernel:
// several seconds of a 4K stream.
constexpr size_t kMaxQueuedMediaBytes = 32 << 20;

}  // namespace

// Handover from the ICE thread to the media thread. Both hold it by shared_ptr, so the loop can
// still lock the mutex and read stop after the connection itself is gone.
struct PeerConnection::Impl::MediaQueue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::pair<message_ptr, bool>> datagrams;  // mutex; with whether each is RTCP
  size_t bytes = 0;                                     // mutex
  bool stop = false;                                    // mutex
  uint64_t dropped = 0;                                 // mutex
  std::thread thread;
};

// Null when no media ever arrived. The loop tests stop before it takes a batch, so datagrams still
// queued at this point are discarded, while a batch already taken is worked through first.
void PeerConnection::Impl::stopMediaQueue(const std::shared_ptr<MediaQueue>& queue) {
  if (!queue) return;
  {
    std::lock_guard lock(queue->mutex);
    queue->stop = true;
  }
  queue->wake.notify_all();
  joinOrHandOver(std::move(queue->thread));
}

// Copies the datagram and leaves SRTP and the track handlers to the media thread, so slow handlers
// don't hold up ICE and DTLS. The thread is started by the first media datagram.
void PeerConnection::Impl::queueMedia(const std::byte* data, size_t size, bool rtcp) {
  if (!mediaQueue) {
    mediaQueue = std::make_shared<MediaQueue>();
    // The connection is captured weakly: a strong reference would keep it alive for as long as its
    // own thread runs.
    mediaQueue->thread = std::thread([weak = weak_from_this(), queue = mediaQueue] {
      std::deque<std::pair<message_ptr, bool>> batch;
      for (;;) {
        {
          std::unique_lock lock(queue->mutex);
          queue->wake.wait(lock, [&] { return queue->stop || !queue->datagrams.empty(); });
          if (queue->stop) return;
          // Takes the whole backlog at once, so the lock is not held during decryption. The batch
          // in hand no longer counts towards the byte limit.
          batch.swap(queue->datagrams);
          queue->bytes = 0;
        }
        // Held for this batch only; if it is the last hold, the connection ends here and hands this
        // thread over.
        auto self = weak.lock();
        if (!self) return;
        for (auto& [message, isRtcp] : batch) self->receiveMedia(std::move(message), isRtcp);
        batch.clear();
      }
    });
  }
  auto message = make_message(data, size, rtcp ? Message::Control : Message::Binary);
  {
    std::lock_guard lock(mediaQueue->mutex);
    // The newest datagram is the one dropped. The limit is 33,554,432 bytes: with 33,554,000
    // queued, a 400-byte datagram still fits and a 1200-byte one does not. The log gets the 1st,
    // 1001st, 2001st drop and so on.
    if (mediaQueue->bytes + size > kMaxQueuedMediaBytes) {
      if (mediaQueue->dropped++ % 1000 == 0) debugLog("peer connection: media thread behind, datagrams dropped");
      return;
    }
    mediaQueue->bytes += size;
    mediaQueue->datagrams.emplace_back(std::move(message), rtcp);
  }
  mediaQueue->wake.notify_one();
}

void PeerConnection::Impl::setState(State next) {
  const State current = state;
  // Closed and Failed are final: nothing after them is reported.
  if (current == next || current == State::Closed || current == State::Failed) return;
  state = next;
  debugLog("peer connection: state " + std::to_string(static_cast<int>(next)));
  notify(&Impl::stateCallback, next);
}

// ICE being connected does not make the peer Connected; that waits for the DTLS handshake and the
// SRTP keys in onDtlsState. Checking moves the state on from New only, so a later round of checks
// cannot set an established connection back.
void PeerConnection::Impl::onIceState(IceAgent::State s) {
  switch (s) {
    case IceAgent::State::Checking:
      if (state == State::New) setState(State::Connecting);
      break;
    case IceAgent::State::Connected:
      if (iceConnected) break;
      iceConnected = true;
      // A client speaks first and needs a working path, so it starts here. If dtls does not exist
      // yet, startDtls sees iceConnected and starts it instead.
      if (dtls && dtls->role() == DtlsTransport::Role::Client) {
        dtls->start();
        scheduleDtlsTimer();
      }
      break;
    case IceAgent::State::Failed:
      setState(State::Failed);
      break;
    case IceAgent::State::New:
      break;
  }
}

void PeerConnection::Impl::onLocalCandidate(const std::string& text) {
  std::function<void(Candidate)> fn;
  std::string mid;
  {
    std::lock_guard lock(mutex);
    // Copied under the lock and called after its release, so the callback can use the connection
    // without deadlocking on this mutex. The candidate gets the mid of the first media section, or
    // an empty one without a local description.
    fn = candidateCallback;
    if (local && local->mediaCount() > 0) mid = local->media(0)->mid();
  }
  auto candidate = Candidate::parse(text, mid);
  if (!candidate) {
    debugLog("peer connection: unreadable local candidate " + text);
    return;
  }
  if (fn) fn(*candidate);
}

void PeerConnection::Impl::onGatheringDone() {
  gathering = GatheringState::Complete;
  notify(&Impl::gatheringCallback, GatheringState::Complete);
}

void PeerConnection::Impl::startDtls(DtlsTransport::Role role, std::string remoteFingerprint) {
  if (dtls || state == State::Closed) return;
  std::weak_ptr<Impl> weak = weak_from_this();
  DtlsTransport::Handlers h;
  IceAgent* agent = ice.get();
  h.send = [agent](const std::byte* data, size_t size) { agent->send(data, size); };
  // Weak, because the connection owns the DTLS transport and the transport owns this handler; a
  // strong reference would be a cycle that is never freed.
  h.stateChanged = [weak](DtlsTransport::State s, const std::string& reason) {
    if (auto self = weak.lock()) self->onDtlsState(s, reason);
  };
  dtls = std::make_unique<DtlsTransport>(role, std::move(remoteFingerprint), std::move(h));
  // A server can listen at once, even before ICE reports Connected. The datagrams that came too
  // early are replayed in order of arrival; each is taken off the queue first, since receive may
  // call back into this object.
  if (role == DtlsTransport::Role::Server) {
    dtls->start();
    while (!earlyDtls.empty() && dtls) {
      const auto datagram = std::move(earlyDtls.front());
      earlyDtls.pop_front();
      dtls->receive(datagram.data(), datagram.size());
    }
  } else if (iceConnected) {
    dtls->start();
  }
  earlyDtls.clear();
  scheduleDtlsTimer();
}

void PeerConnection::Impl::onDtlsState(DtlsTransport::State s, const std::string& reason) {
  switch (s) {
    case DtlsTransport::State::Connected: {
      std::string error;
      std::shared_ptr<SrtpSession> session = SrtpSession::create(*dtls->srtpKeys(), &error);
      if (!session) {
        debugLog("peer connection: " + error);
        setState(State::Failed);
        return;
      }
      std::vector<std::shared_ptr<Track>> open;
      {
        // The session is stored before the tracks open, and the tracks open before Connected is
        // reported. A callback that sends as soon as its track opens therefore finds a session in
        // sendMedia.
        std::lock_guard lock(mutex);
        srtp = session;
        open = tracks;
      }
      for (auto& track : open) track->open();
      lastReceivedNanos = Clock::system().nowNanos();
      setState(State::Connected);
      watchTraffic();
      break;
    }
    case DtlsTransport::State::Failed:
      debugLog("peer connection: DTLS failed: " + reason);
      setState(State::Failed);
      break;
    case DtlsTransport::State::Closed:
      // Tracks are closed before the state is reported. After an earlier Failed they still close,
      // but setState keeps Failed.
      closeTransport();
      setState(State::Closed);
      break;
    case DtlsTransport::State::Handshaking:
      break;
  }
}

void PeerConnection::Impl::scheduleDtlsTimer() {
  if (!dtls) return;
  const auto wait = dtls->timeoutMillis();
  if (!wait) return;
  // Makes older timers void: if this call raises the generation from 4 to 5, the callback still
  // pending with 4 returns without touching DTLS.
  const unsigned generation = ++dtlsTimerGeneration;
  ice->postAfter(std::chrono::milliseconds(*wait + 1), [weak = weak_from_this(), generation] {
    auto self = weak.lock();
    if (!self || !self->dtls || generation != self->dtlsTimerGeneration) return;
    self->dtls->handleTimeout();
    self->scheduleDtlsTimer();
  });
}

void PeerConnection::Impl::watchTraffic() {
  if (watching) return;
  watching = true;
  ice->postAfter(kWatchInterval, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // Must be cleared before the call below, which would otherwise return at once and end the
    // watch after one tick. The watch goes on while Disconnected, because onReceived can bring the
    // peer back to Connected.
    self->watching = false;
    const State s = self->state;
    if (s == State::Closed || s == State::Failed) return;
    if (s == State::Connected && Clock::system().nowNanos() - self->lastReceivedNanos > kSilenceNanos) {
      self->setState(State::Disconnected);
    }
    self->watchTraffic();
  });
}

void PeerConnection::Impl::watchConnecting() {
  ice->postAfter(kConnectTimeout, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && (self->state == State::New || self->state == State::Connecting)) {
      debugLog("peer connection: not connected in time");
      self->setState(State::Failed);
    }
  });
}

void PeerConnection::Impl::onReceived(const std::byte* data, size_t size) {
  const State s = state;
  if (s == State::Closed) return;
  lastReceivedNanos = Clock::system().nowNanos();
  if (s == State::Disconnected) setState(State::Connected);
  switch (classifyPacket({data, size})) {
    case PacketKind::Dtls:
      if (dtls) {
        dtls->receive(data, size);
        scheduleDtlsTimer();
      } else if (earlyDtls.size() < kMaxEarlyDtls) {
        earlyDtls.emplace_back(data, data + size);
      }
      break;
    case PacketKind::Rtp:
      queueMedia(data, size, false);
      break;
    case PacketKind::Rtcp:
      queueMedia(data, size, true);
      break;
    default:
      break;
  }
}

void PeerConnection::Impl::receiveMedia(message_ptr message, bool rtcp) {
  std::shared_ptr<SrtpSession> session;
  {
    std::lock_guard lock(mutex);
    session = srtp;
    // Routes are copied again only after a change. SSRCs learned in the old copy go with it and
    // are learned anew from later packets.
    if (routesChanged || !threadRoutes) {
      // The router learns SSRCs as packets arrive, so the thread works on its own copy.
      threadRoutes = routes ? std::make_shared<Routes>(*routes) : std::make_shared<Routes>();
      routesChanged = false;
    }
  }
  if (!session) return;
  // Before SRTP, as a loss on the way would be: a packet that SRTP has seen counts as a replay later.
  if (incomingPacketFilteredOut(*message)) return;
  if (!(rtcp ? session->unprotectRtcp(*message) : session->unprotectRtp(*message))) {
    debugLog(rtcp ? "peer connection: SRTCP packet refused" : "peer connection: SRTP packet refused");
    return;
  }
  Routes& r = *threadRoutes;
  if (!rtcp) {
    const int index = r.router.routeRtp(*message);
    if (index >= 0) r.tracks[static_cast<size_t>(index)]->incoming({std::move(message)});
    return;
  }
  // Gathers a compound packet per track, so each track gets one call with its parts in order. If
  // three parts route to {0}, {0, 1} and {1}, track 0 receives the first two and track 1 the last
  // two, each as its own copy.
  std::vector<message_vector> batches(r.tracks.size());
  for (auto packet : splitCompoundRtcp(*message)) {
    for (int index : r.router.routeRtcp(packet)) {
      batches[static_cast<size_t>(index)].push_back(
          make_message(packet.data(), packet.size(), Message::Control));
    }
  }
  for (size_t i = 0; i < batches.size(); ++i) {
    if (!batches[i].empty()) r.tracks[i]->incoming(std::move(batches[i]));
  }
}

// Returns false for an empty message, before the SRTP keys exist, after closeTransport, or when
// protecting or sending fails.
bool PeerConnection::Impl::sendMedia(const message_ptr& message) {
  if (!message || message->empty()) return false;
  std::shared_ptr<SrtpSession> session;
  {
    std::lock_guard lock(mutex);
    session = srtp;
  }
  if (!session) return false;
  const bool rtcp = message->type == Message::Control || classifyPacket(*message) == PacketKind::Rtcp;
  // Protect a copy: a NACK responder keeps the plain packet to send again.
  std::vector<std::byte> packet;
  packet.reserve(message->size() + srtpMaxOverhead());
  packet.assign(message->begin(), message->end());
  if (!(rtcp ? session->protectRtcp(packet) : session->protectRtp(packet))) return false;
  return ice->send(packet.data(), packet.size());
}

void PeerConnection::Impl::closeTransport() {
  // Disarms a pending DTLS timer, whose generation no longer matches.
  ++dtlsTimerGeneration;
  if (dtls && dtls->state() == DtlsTransport::State::Connected) dtls->close();
  std::vector<std::shared_ptr<Track>> all;
  {
    std::lock_guard lock(mutex);
    closed = true;
    // From here sendMedia returns false and receiveMedia drops what it is given. A call already
    // under way keeps its own reference to the session and can finish.
    srtp.reset();
    all = tracks;
  }
  for (auto& track : all) track->close();
}

}  // namespace brevanta::rtc
