/*
 * Negotiates media sections with a remote peer and brings up the one ICE and DTLS transport they
 * share. Public methods check and change the shared state under the mutex, then release it and
 * post the slower work to the ICE agent's thread, where callbacks are reported. Two pending flags,
 * one for our offer and one for theirs, decide whether the next local description is an offer or
 * an answer. Whenever tracks or the remote description change, the routing table is rebuilt from
 * both. ICE and DTLS are each started once, so later negotiations reuse the running transport.
 */
#include "rtc/peer_connection.h"

#include <chrono>
#include <future>
#include <stdexcept>

#include "rtc/answer.h"
#include "rtc/certificate.h"
#include "rtc/peer_connection_impl.h"

namespace brevanta::rtc {

namespace {

// The relay type counts only for servers that are not STUN; a relay that is neither TCP nor TLS is
// treated as TURN over UDP.
std::vector<IceAgent::Server> iceServers(const Configuration& configuration) {
  std::vector<IceAgent::Server> out;
  for (const IceServer& s : configuration.iceServers) {
    IceAgent::Server server;
    server.host = s.hostname;
    server.port = s.port;
    server.username = s.username;
    server.password = s.password;
    if (s.type == IceServer::Type::Stun) {
      server.kind = IceAgent::Server::Kind::Stun;
    } else if (s.relayType == IceServer::RelayType::TurnTcp) {
      server.kind = IceAgent::Server::Kind::TurnTcp;
    } else if (s.relayType == IceServer::RelayType::TurnTls) {
      server.kind = IceAgent::Server::Kind::TurnTls;
    } else {
      server.kind = IceAgent::Server::Kind::TurnUdp;
    }
    out.push_back(std::move(server));
  }
  return out;
}

// Unknown counts as receiving, so a section that states no direction still gets its packets.
bool receivesMedia(Description::Direction d) {
  return d == Description::Direction::RecvOnly || d == Description::Direction::SendRecv ||
         d == Description::Direction::Unknown;
}

// Our sending sources stay announced when a section is renegotiated.
void copySources(const Description::Media& from, Description::Media& to) {
  // The msid is split at its first space: "cam v0" gives stream "cam" and track id "v0", while
  // "cam" alone gives the stream and leaves the track id unset.
  std::optional<std::string> stream, trackId;
  if (const auto& msid = from.msid()) {
    const size_t space = msid->find(' ');
    stream = msid->substr(0, space);
    if (space != std::string::npos) trackId = msid->substr(space + 1);
  }
  for (uint32_t ssrc : from.getSSRCs()) to.addSSRC(ssrc, from.getCNameForSsrc(ssrc), stream, trackId);
}

}  // namespace

PeerConnection::Impl::Impl(Configuration c) : configuration(std::move(c)) {}

PeerConnection::Impl::~Impl() { stopMediaQueue(mediaQueue); }

// Kept apart from the constructor because weak_from_this() is empty until a shared_ptr owns the
// object. The handlers hold weak references: the agent belongs to this Impl, so strong ones would
// form a cycle that keeps both alive. An event that arrives after the Impl is gone is dropped.
void PeerConnection::Impl::init() {
  std::weak_ptr<Impl> weak = weak_from_this();
  IceAgent::Handlers h;
  h.localCandidate = [weak](const std::string& text) {
    if (auto self = weak.lock()) self->onLocalCandidate(text);
  };
  h.gatheringDone = [weak] {
    if (auto self = weak.lock()) self->onGatheringDone();
  };
  h.stateChanged = [weak](IceAgent::State s) {
    if (auto self = weak.lock()) self->onIceState(s);
  };
  h.received = [weak](const std::byte* data, size_t size) {
    if (auto self = weak.lock()) self->onReceived(data, size);
  };
  ice = std::make_unique<IceAgent>(true, iceServers(configuration), std::move(h));
}

// Runs the task on the agent's thread if the Impl still exists by then. The locked pointer keeps
// it alive until the task returns, so tasks may use their Impl& freely but must not store it.
void PeerConnection::Impl::post(std::function<void(Impl&)> task) {
  ice->post([weak = weak_from_this(), task = std::move(task)] {
    if (auto self = weak.lock()) task(*self);
  });
}

void PeerConnection::Impl::fillTransport(Description& d) const {
  d.setIceCredentials(ice->localUfrag(), ice->localPassword());
  d.setIceOptions({"trickle"});
  if (const Certificate* cert = localCertificate()) d.setFingerprint({"sha-256", cert->fingerprint});
}

// Offers one section per track, in the order of `tracks`. ActPass leaves the DTLS role to the
// answerer, so no handshake role is known until the answer is there.
Description PeerConnection::Impl::makeOffer() {
  Description offer({}, Description::Type::Offer);
  for (const auto& track : tracks) offer.addMedia(track->description());
  offer.setRole(Description::Role::ActPass);
  fillTransport(offer);
  return offer;
}

// Starts from what the offer allows, then adds the sending sources of the track with the same mid.
// Sections that are removed or have no track announce no sources.
Description PeerConnection::Impl::makeAnswer(const Description& offer) {
  Description answer = answerSkeleton(offer);
  for (int i = 0; i < answer.mediaCount(); ++i) {
    Description::Media* media = answer.media(i);
    if (auto track = findTrack(media->mid()); track && !media->isRemoved()) {
      copySources(track->description(), *media);
    }
  }
  fillTransport(answer);
  return answer;
}

std::shared_ptr<Track> PeerConnection::Impl::findTrack(std::string_view mid) const {
  for (const auto& track : tracks) {
    if (track->mid() == mid) return track;
  }
  return nullptr;
}

// Call with the mutex held, after any change to the tracks, their descriptions or `remote`. A new
// table is built and swapped in whole, so a holder of the old one keeps a consistent view.
void PeerConnection::Impl::rebuildRoutes() {
  auto next = std::make_shared<Routes>();
  std::vector<PacketRouter::Entry> entries;
  for (const auto& track : tracks) {
    const Description::Media mine = track->description();
    PacketRouter::Entry e;
    e.ssrcs = mine.getSSRCs();
    // Before a remote description exists, an entry knows only our own SSRCs; afterwards it also
    // lists those the remote announced under the same mid.
    if (remote) {
      if (const auto* theirs = remote->mediaByMid(mine.mid())) {
        for (uint32_t ssrc : theirs->getSSRCs()) e.ssrcs.push_back(ssrc);
      }
    }
    e.payloadTypes = mine.payloadTypes();
    e.receives = !mine.isRemoved() && receivesMedia(mine.direction());
    entries.push_back(std::move(e));
    // Pushed in the same pass as the entry, so entry i of the router belongs to tracks[i].
    // Skipping one without the other would shift all later matches.
    next->tracks.push_back(track);
  }
  next->router = PacketRouter(std::move(entries));
  routes = std::move(next);
  routesChanged = true;
}

// Also destroys what the callbacks captured, which breaks the cycle when one of them holds a
// shared_ptr to the connection itself.
void PeerConnection::Impl::clearCallbacks() {
  std::lock_guard lock(mutex);
  stateCallback = nullptr;
  gatheringCallback = nullptr;
  localDescriptionCallback = nullptr;
  candidateCallback = nullptr;
  trackCallback = nullptr;
}

PeerConnection::PeerConnection(Configuration configuration)
    : impl_(std::make_shared<Impl>(std::move(configuration))) {
  impl_->init();
}

PeerConnection::~PeerConnection() {
  impl_->exitHold.emplace();
  // Cleared before the transport closes, so the teardown finds no callback into an owner that is
  // being destroyed.
  impl_->clearCallbacks();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->closed = true;
  }
  // On the agent's own thread, waiting for a posted task would block the very thread that has to
  // run it.
  if (impl_->ice->isCurrent()) {
    impl_->closeTransport();  // the rest of the teardown finishes after this returns
    return;
  }
  // close_notify goes out on the transport thread. The wait is bounded: a caller that destroys the
  // connection while holding a lock that one of its callbacks is waiting for must not hang here.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  impl_->ice->post([weak = std::weak_ptr<Impl>(impl_), done] {
    if (auto self = weak.lock()) self->closeTransport();
    // Set even when the Impl could not be locked, so the waiter is released in either case.
    done->set_value();
  });
  finished.wait_for(std::chrono::seconds(2));
}

// A mid that is already in use updates its track and returns it instead of adding a second.
// Nothing is negotiated here: the section reaches the remote with the next description.
std::shared_ptr<Track> PeerConnection::addTrack(Description::Media description) {
  std::unique_lock lock(impl_->mutex);
  if (impl_->closed) throw std::logic_error("peer connection is closed");
  if (auto existing = impl_->findTrack(description.mid())) {
    lock.unlock();
    existing->setDescription(std::move(description));
    lock.lock();
    // Has to follow setDescription, since the routes are read back from the track's description.
    impl_->rebuildRoutes();
    return existing;
  }
  auto track = std::make_shared<Track>(std::move(description), std::weak_ptr<TrackTransport>(impl_));
  // SRTP is already up, so a track that joins now is opened at once.
  if (impl_->srtp) track->open();
  impl_->tracks.push_back(track);
  impl_->rebuildRoutes();
  return track;
}

// The caller does not choose between offer and answer: a pending remote offer is answered,
// otherwise a new offer is made.
void PeerConnection::setLocalDescription() {
  Impl& d = *impl_;
  std::unique_lock lock(d.mutex);
  if (d.closed) throw std::logic_error("peer connection is closed");
  Description description;
  bool answering = d.remoteOfferPending;
  if (answering) {
    description = d.makeAnswer(*d.remote);
    d.remoteOfferPending = false;
  } else {
    description = d.makeOffer();
    d.localOfferPending = true;
    // Whoever makes the first offer controls ICE. The choice is made once, so a later offer from
    // the other side does not switch the roles.
    if (!d.roleChosen) {
      d.roleChosen = true;
      d.ice->setControlling(true);
    }
  }
  d.local = description;
  const bool startGathering = !d.gatheringStarted;
  d.gatheringStarted = true;
  // Answering fixes the DTLS roles: the offerer's actpass leaves the choice to us.
  bool startDtls = answering && !d.dtlsStarted;
  std::string fingerprint;
  if (startDtls) {
    d.dtlsStarted = true;
    // Dereferenced without a check because setRemoteDescription rejects a description that has no
    // fingerprint before storing it.
    fingerprint = d.remote->fingerprint()->value;
  }
  // Taken from our own description, so Passive means we wait as the server. An offer's ActPass
  // falls through to Client, but the value is unused then, as only answering starts DTLS here.
  const auto role = description.role() == Description::Role::Passive ? DtlsTransport::Role::Server
                                                                      : DtlsTransport::Role::Client;
  lock.unlock();

  // The tasks carry copies, since another negotiation may replace d.local once the lock is
  // released. This one is posted before gather() because a peer's addRemoteCandidate throws until
  // it has a description.
  d.post([description](Impl& self) { self.notify(&Impl::localDescriptionCallback, description); });
  if (startDtls) d.post([role, fingerprint](Impl& self) { self.startDtls(role, fingerprint); });
  if (startGathering) {
    d.post([](Impl& self) {
      self.gathering = GatheringState::InProgress;
      self.notify(&Impl::gatheringCallback, GatheringState::InProgress);
    });
    d.ice->gather();
  }
}

// The checks down to the ICE restart one come before any state changes, so a description they
// reject leaves the negotiation as it was.
void PeerConnection::setRemoteDescription(Description description) {
  Impl& d = *impl_;
  std::unique_lock lock(d.mutex);
  if (d.closed) throw std::logic_error("peer connection is closed");
  // An untyped description is an answer if our offer is waiting for one, and otherwise an offer.
  if (description.type() == Description::Type::Unspec) {
    description.setType(d.localOfferPending ? Description::Type::Answer : Description::Type::Offer);
  }
  const bool isOffer = description.type() == Description::Type::Offer;
  if (!isOffer && description.type() != Description::Type::Answer) {
    throw std::invalid_argument("unsupported description type " + description.typeString());
  }
  if (!description.iceUfrag() || !description.icePwd()) {
    throw std::invalid_argument("remote description has no ICE credentials");
  }
  if (!description.fingerprint() || description.fingerprint()->algorithm != "sha-256") {
    throw std::invalid_argument("remote description has no sha-256 fingerprint");
  }
  // There is no rollback: when both sides offer at once, the remote offer is refused and ours
  // stays pending.
  if (isOffer && d.localOfferPending) throw std::logic_error("remote offer while our offer is pending");
  if (!isOffer && !d.localOfferPending) throw std::logic_error("remote answer without a local offer");
  // A changed ufrag would mean a restart. Renegotiation has to repeat the ufrag of the first
  // description.
  if (d.remote && d.remote->iceUfrag() != description.iceUfrag()) {
    throw std::invalid_argument("ICE restarts are not supported");
  }
  const bool first = !d.remote;

  // Filled under the lock and acted on after it is released.
  std::vector<std::shared_ptr<Track>> added;
  std::vector<std::pair<std::shared_ptr<Track>, Description::Media>> changed;
  if (isOffer) {
    d.remoteOfferPending = true;
    if (!d.roleChosen) {
      d.roleChosen = true;
      d.ice->setControlling(false);
    }
    // If we have a track for mid "0" and the offer holds "0" and "1", the first section goes to
    // `changed` and the second becomes a new track in `added`. A removed section without a track
    // creates nothing.
    for (int i = 0; i < description.mediaCount(); ++i) {
      Description::Media answered = answerMedia(*description.media(i));
      if (auto track = d.findTrack(answered.mid())) {
        // setDescription replaces the track's description with this one, so our SSRCs must be
        // carried over first or they would vanish from the answer.
        copySources(track->description(), answered);
        changed.emplace_back(track, std::move(answered));
      } else if (!answered.isRemoved()) {
        auto track = std::make_shared<Track>(std::move(answered), std::weak_ptr<TrackTransport>(impl_));
        if (d.srtp) track->open();
        d.tracks.push_back(track);
        added.push_back(track);
      }
    }
  } else {
    d.localOfferPending = false;
  }
  // Stored before rebuildRoutes, which reads the remote SSRCs from it.
  d.remote = description;
  std::string fingerprint = description.fingerprint()->value;
  // Their answer fixes the DTLS roles: "active" makes us the server.
  const bool startDtls = !isOffer && !d.dtlsStarted;
  if (startDtls) d.dtlsStarted = true;
  const auto role = description.role() == Description::Role::Active ? DtlsTransport::Role::Server
                                                                     : DtlsTransport::Role::Client;
  lock.unlock();

  for (auto& [track, media] : changed) track->setDescription(std::move(media));
  // The routes are rebuilt only now, when the changed tracks hold their new descriptions.
  lock.lock();
  d.rebuildRoutes();
  lock.unlock();

  // Credentials are set once, as later descriptions must keep the same ufrag; candidates are
  // passed on from each description.
  if (first) d.ice->setRemoteCredentials(*description.iceUfrag(), *description.icePwd());
  for (const Candidate& c : description.candidates()) d.ice->addRemoteCandidate(c.candidate());
  // Under BUNDLE the first section speaks for the one transport.
  if (description.mediaCount() > 0 && description.media(0)->candidatesEnded()) d.ice->endOfRemoteCandidates();
  if (first) {
    d.post([](Impl& self) {
      // The task runs later, when the state may have moved on; only New may become Connecting, so
      // a newer state is not overwritten.
      if (self.state == State::New) self.setState(State::Connecting);
      self.watchConnecting();
    });
  }
  if (startDtls) d.post([role, fingerprint](Impl& self) { self.startDtls(role, fingerprint); });
  for (auto& track : added) {
    d.post([track](Impl& self) { self.notify(&Impl::trackCallback, track); });
  }
  // setLocalDescription locks the mutex itself, so this call must come after the unlock. It
  // answers, as remoteOfferPending was set above. With automatic negotiation disabled, the owner
  // has to make this call.
  if (isOffer && !d.configuration.disableAutoNegotiation) setLocalDescription();
}

std::optional<Description> PeerConnection::localDescription() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->local;
}

std::optional<Description> PeerConnection::remoteDescription() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->remote;
}

// Early candidates are refused, not queued: the caller has to hold them until setRemoteDescription
// has stored a description.
void PeerConnection::addRemoteCandidate(Candidate candidate) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) throw std::logic_error("peer connection is closed");
    if (!impl_->remote) throw std::logic_error("remote candidate before the remote description");
  }
  impl_->ice->addRemoteCandidate(candidate.candidate());
}

void PeerConnection::close() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return;
    // Set at once, so new negotiation calls throw while the teardown is still queued. A second
    // close() returns without posting another one.
    impl_->closed = true;
  }
  // Holds the state strongly, so Closed is reported even when the owner lets go at once.
  impl_->ice->post([self = impl_] {
    self->closeTransport();
    // Must come before clearCallbacks, or the owner would not hear of Closed.
    self->setState(State::Closed);
    self->clearCallbacks();
  });
}

// May lag behind close(), since Closed is set by the posted task.
PeerConnection::State PeerConnection::state() const { return impl_->state; }
PeerConnection::GatheringState PeerConnection::gatheringState() const { return impl_->gathering; }

// Only stores the callback, replacing the previous one; a state reached earlier is not replayed,
// so register before negotiating.
void PeerConnection::onStateChange(std::function<void(State)> callback) {
  std::lock_guard lock(impl_->mutex);
  impl_->stateCallback = std::move(callback);
}

void PeerConnection::onGatheringStateChange(std::function<void(GatheringState)> callback) {
  std::lock_guard lock(impl_->mutex);
  impl_->gatheringCallback = std::move(callback);
}

void PeerConnection::onLocalDescription(std::function<void(Description)> callback) {
  std::lock_guard lock(impl_->mutex);
  impl_->localDescriptionCallback = std::move(callback);
}

void PeerConnection::onLocalCandidate(std::function<void(Candidate)> callback) {
  std::lock_guard lock(impl_->mutex);
  impl_->candidateCallback = std::move(callback);
}

void PeerConnection::onTrack(std::function<void(std::shared_ptr<Track>)> callback) {
  std::lock_guard lock(impl_->mutex);
  impl_->trackCallback = std::move(callback);
}

}  // namespace brevanta::rtc
