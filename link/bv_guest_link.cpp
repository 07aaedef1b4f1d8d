/*
 * Connects a guest to a Janus room, publishes the camera and microphone there, and keeps
 * subscriptions to the host's program and return feeds going until the link stops. Control runs
 * from start through the session's connect completion to publish; from then on the publisher's
 * events drive the feed, display and state methods. Shared state sits under `_m`: methods copy or
 * move out what they need, release the lock, and then start or stop Janus objects and call the
 * owner. Delayed work runs on `_queue` and checks on arrival that what it was scheduled for still
 * holds.
 */
#include "link/bv_guest_link.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "janus/web_socket_transport.h"
#include "link/config_from_room.h"
#include "link/link_log.h"
#include "link/renewal_backoff.h"
#include "platform/system_log.h"

namespace brevanta {

namespace {

constexpr auto kBlackFrameInterval = std::chrono::milliseconds(200);
constexpr auto kNetworkInterval = std::chrono::seconds(2);
constexpr double kProgramKeyInterval = 0.4;  // seconds between two program key-frame requests
constexpr int32_t kPublishAudioBitrate = 64'000;
constexpr int32_t kPublishGraceSeconds = 20;

// setState lets nothing replace these two, and they are the states it still takes after stop.
bool finalState(BVLinkState state) { return state == BVLinkStateKicked || state == BVLinkStateClosed; }

}  // namespace

std::shared_ptr<BVGuestLink> BVGuestLink::initWithRoom(std::shared_ptr<BVLinkRoom> room, const std::string& name,
                                                       const std::string& tag, BVGuestLinkEnvironment environment) {
  InstallLog();
  // The constructor is private, which rules out make_shared. The link must be owned by a
  // shared_ptr because its handlers get their weak pointers from weak_from_this.
  return std::shared_ptr<BVGuestLink>(new BVGuestLink(std::move(room), name, tag, std::move(environment)));
}

// `_clock` is a reference, so a clock passed in the environment has to outlive the link. A null
// room is replaced by a default one, which keeps `_roomInfo` non-null for start. Members
// initialise in declaration order, so `_environment` is ready when `_clock` reads it.
BVGuestLink::BVGuestLink(std::shared_ptr<BVLinkRoom> room, const std::string& name, const std::string& tag,
                         BVGuestLinkEnvironment environment)
    : _environment(std::move(environment)),
      _clock(_environment.clock ? *_environment.clock : Clock::system()),
      _roomInfo(room ? std::move(room) : std::make_shared<BVLinkRoom>()),
      _baseDisplay(MakeBaseDisplay(name, tag)),
      _queue(std::make_unique<SerialQueue>("brevanta.guestlink")) {
  // The whole display from the start, so that even a publish before any setter carries all three fields.
  _display = displayLocked();
}

// Once the last owner is gone, the weak pointers in the handlers no longer lock, so a late event
// finds no link. For the same reason stop must work from the members alone and not ask for a
// shared pointer to the link.
BVGuestLink::~BVGuestLink() { stop(); }

// ---- Lifecycle ------------------------------------------------------------------------------------------

void BVGuestLink::start() {
  _defaultMaxBitrate.store(_maxVideoBitrate.load());
  std::unique_ptr<janus::Transport> transport =
      _environment.makeTransport ? _environment.makeTransport() : std::make_unique<janus::WebSocketTransport>();
  auto session = janus::Session::create(std::move(transport), ConfigFromRoom(*_roomInfo));
  {
    std::lock_guard lock(_m);
    // After stop, or on a second start, the session just made is dropped before it connects.
    if (_stopped || _session) return;
    _session = session;
  }
  // The link owns the session and the session holds these handlers; a strong pointer to the link
  // in them would keep both alive in a cycle.
  std::weak_ptr<BVGuestLink> weak = weak_from_this();
  session->setOnConnectionLost([weak] {
    if (auto self = weak.lock()) self->setState(BVLinkStateLost);
  });
  session->connect([weak, session](const std::string& error) {
    auto self = weak.lock();
    if (!self) return;
    if (!error.empty()) {
      systemLog("BrevantaLink: guest connect failed: " + error);
      self->setState(BVLinkStateLost);
      return;
    }
    // Set before publish, so a publish that fails later still leaves the link marked as having
    // reached its gateway.
    self->_gatewayReached.store(true);
    self->publish();
  });
}

void BVGuestLink::publish() {
  std::shared_ptr<janus::Session> session;
  {
    std::lock_guard lock(_m);
    // The lock is released after this check while the publisher is being set up, which is why
    // `_stopped` is read again before the publisher is stored.
    if (_stopped || !_session || _publisher) return;
    session = _session;
  }
  auto publisher = janus::Publisher::create(session);
  std::weak_ptr<BVGuestLink> weak = weak_from_this();

  janus::Publisher::Events events;
  events.onPublishers = [weak](const std::vector<janus::Feed>& feeds) {
    if (auto self = weak.lock()) self->sawFeeds(feeds);
  };
  events.onLeaving = [weak](const std::string& feedId) {
    if (auto self = weak.lock()) self->feedLeft(feedId);
  };
  events.onKicked = [weak] {
    if (auto self = weak.lock()) self->setState(BVLinkStateKicked);
  };
  events.onRoomDestroyed = [weak] {
    if (auto self = weak.lock()) self->setState(BVLinkStateClosed);
  };
  events.onDisplay = [weak](const std::string& feedId, const std::string& display) {
    if (auto self = weak.lock()) self->feedChanged(feedId, display);
  };
  // Up and down are handled differently: up goes straight to the owner, while down takes the
  // delayed path through connectionDown. Neither makes the link live; that comes from the
  // completion of the publisher's start.
  events.onConnection = [weak](bool up) {
    auto self = weak.lock();
    if (!self) return;
    if (!up) {
      self->connectionDown();
    } else if (auto callback = self->onMediaConnected.get()) {
      callback();
    }
  };
  publisher->onKeyframeRequest = [weak] {
    if (auto self = weak.lock()) self->requestKeyFrameNow();
  };
  publisher->onBitrate = [weak](uint32_t bitrate) {
    if (auto self = weak.lock()) self->applyVideoBudget(bitrate);
  };

  janus::Publisher::Options options;
  options.video = true;
  options.audio = true;
  options.stereo = true;
  options.audioBitrate = kPublishAudioBitrate;
  options.graceSeconds = kPublishGraceSeconds;
  if (BVVideoEncoder::hevcEncodingAvailable()) {
    options.codec = janus::VideoCodec::H265;
  } else {
    options.codec = janus::VideoCodec::H264;
    systemLog("BrevantaLink: no H.265 encoder on this device, sending H.264");
  }
  _codec.store(static_cast<int64_t>(options.codec));
  {
    // Checked and stored together with stop's flag: either stop sees this publisher and stops it, or the
    // publish never begins.
    std::lock_guard lock(_m);
    if (_stopped) return;
    _publisher = publisher;
    options.display = _display;
    // The publisher joins with this text, so it counts as sent. Changes made before this point
    // found no publisher in sendDisplay and travel here in the options instead.
    _sentDisplay = _display;
  }
  publisher->start(std::move(options), std::move(events), [weak](const std::string& error) {
    auto self = weak.lock();
    if (!self) return;
    if (!error.empty()) {
      systemLog("BrevantaLink: guest publish failed: " + error);
      self->setState(BVLinkStateLost);
      return;
    }
    // The state goes live before the meter starts. If stop ran in the meantime, setState refuses
    // the live state and startNetworkTimer creates no timer.
    self->setState(BVLinkStateLive);
    self->startNetworkTimer();
  });
}

void BVGuestLink::stop() {
  std::map<std::string, std::shared_ptr<janus::Subscriber>> subs;
  std::unique_ptr<Timer> blackTimer;
  std::unique_ptr<Timer> netTimer;
  std::shared_ptr<janus::Publisher> publisher;
  std::shared_ptr<janus::Session> session;
  {
    // The flag is set and the subscriptions and timers are taken out in one step, so any method
    // that takes `_m` later sees a stopped link. The teardown itself runs without `_m`, because
    // handlers that it may set off take that lock themselves.
    std::lock_guard lock(_m);
    if (_stopped) return;
    _stopped = true;
    subs.swap(_subs);
    blackTimer = std::move(_blackTimer);
    netTimer = std::move(_netTimer);
    // Copied, not moved: publisherId can still answer after stop.
    publisher = _publisher;
    session = _session;
  }
  // Cancelling is safe from the timers' own queue, so a stop that runs there does not wait on itself.
  if (blackTimer) blackTimer->cancel();
  blackTimer.reset();
  if (netTimer) netTimer->cancel();
  netTimer.reset();
  onNetwork.clear();
  for (auto& [feedId, subscriber] : subs) subscriber->stop();
  if (publisher) publisher->stop();
  {
    // The encoder goes after the publisher has been told to stop. `_m` is already released here,
    // which respects the order of encoder lock before `_m`.
    std::lock_guard encoder(_encoderM);
    releaseEncoderLocked();
  }
  if (session) {
    // Detached before close, so that the link's own closing is not delivered as a lost connection.
    session->setOnConnectionLost(nullptr);
    session->close();
  }
  // The owner's slots are cleared last. Until then a kick or a room end that arrives during the
  // teardown can still be reported, since setState takes final states after stop.
  onState.clear();
  onProgramPicture.clear();
  onReturnAudio.clear();
  onMediaConnected.clear();
  subs.clear();
}

BVLinkState BVGuestLink::state() const {
  std::lock_guard lock(_m);
  return _state;
}

// ---- Link state -------------------------------------------------------------------------------------------

void BVGuestLink::setState(BVLinkState state) {
  {
    std::lock_guard lock(_m);
    // Lost is not final: a link may go from lost to live. Kicked followed by closed stays kicked,
    // whichever event comes second. After stop, a late lost or live is refused, but a kick is
    // taken if no final state came before it.
    if (state == _state || finalState(_state) || (_stopped && !finalState(state))) return;
    _state = state;
  }
  reportStates();
}

void BVGuestLink::connectionDown() {
  // When the host removes the guest, the gateway may hang up the send connection before the kick (or the
  // room's end) reaches the link; reported at once, the controller would join the room again.
  std::weak_ptr<BVGuestLink> weak = weak_from_this();
  // With the default grace of 400 ms, a hang-up at 0 ms and a kick at 100 ms end as kicked: the
  // lost state that arrives at 400 ms meets a final state and is refused.
  _queue->asyncAfter(_environment.hangUpGrace, [weak] {
    if (auto self = weak.lock()) self->setState(BVLinkStateLost);
  });
}

void BVGuestLink::reportStates() {
  // A state taken while another thread reports is picked up by that thread's next round, so the owner
  // always ends on the state the link holds.
  _stateReporter.run(
      _m,
      [this]() -> std::optional<BVLinkState> {
        // Compares with the last state handed out, not with each change. If live and then lost are
        // taken while a callback is running, the next round reports just lost. Both fields begin
        // as connecting, so the initial state is not reported.
        if (_reportedState == _state) return std::nullopt;
        _reportedState = _state;
        return _state;
      },
      [this](BVLinkState state) {
        if (auto callback = onState.get()) callback(state);
      });
}

// ---- Feeds ------------------------------------------------------------------------------------------------

void BVGuestLink::feedLeft(const std::string& feedId) {
  std::shared_ptr<janus::Subscriber> subscriber;
  bool programLeft = false;
  uint64_t generation = 0;
  {
    std::lock_guard lock(_m);
    auto it = _subs.find(feedId);
    // Feeds this link does not subscribe to, such as other guests, end here.
    if (it == _subs.end()) return;
    subscriber = std::move(it->second);
    // The entry goes before the subscriber is stopped, so an ending reported by that stop finds no
    // entry and starts no renewal. Dropping the renewal record as well means a feed that comes
    // back begins again at attempt 1.
    _subs.erase(it);
    _renewals.erase(feedId);
    if (feedId == _programFeed) {
      _programFeed.clear();
      programLeft = true;
      generation = _programGeneration;
    }
  }
  subscriber->stop();
  if (programLeft && !_stopped) scheduleProgramCheck(generation);
}

void BVGuestLink::scheduleProgramCheck(uint64_t generation) {
  std::weak_ptr<BVGuestLink> weak = weak_from_this();
  // With the default of 20 s: program generation 1 leaves at 0 s, generation 2 arrives at 10 s and
  // leaves at 15 s. The check at 20 s carries 1, finds 2 and does nothing; the check at 35 s
  // carries 2 and closes the room if no program is back.
  _queue->asyncAfter(_environment.programGoneDelay, [weak, generation] {
    auto self = weak.lock();
    if (!self) return;
    bool closed = false;
    {
      std::lock_guard lock(self->_m);
      // A program feed subscribed in the meantime (even one that has left again since) starts its own check.
      closed = !self->_stopped && self->_programFeed.empty() && self->_programGeneration == generation;
    }
    if (closed) self->setState(BVLinkStateClosed);
  });
}

void BVGuestLink::startSubscription(const janus::Feed& feed, bool program,
                                    std::shared_ptr<janus::Subscriber> replacing) {
  std::shared_ptr<janus::Session> session;
  {
    std::lock_guard lock(_m);
    if (_stopped || !_session) return;
    // The room may list a feed again that is already subscribed; this makes the repeat harmless. A
    // renewal passes, because its failed predecessor is expected to be in the map.
    if (!replacing && _subs.count(feed.id)) return;
    session = _session;
  }
  auto subscriber = janus::Subscriber::create(session, _clock);
  std::weak_ptr<BVGuestLink> weak = weak_from_this();
  if (program) {
    attachProgramDecoders(*subscriber);
    subscriber->onKeyframeNeeded = [weak] {
      if (auto self = weak.lock()) self->requestProgramKeyFrame();
    };
  } else {
    attachReturnAudio(*subscriber);
  }
  // The subscriber stores the handler below, so it may hold itself only weakly or it would never
  // be freed.
  std::weak_ptr<janus::Subscriber> weakSubscriber = subscriber;
  // The feed still listed but its connection gone: the program would freeze, or the studio fall silent, with
  // the link still live.
  subscriber->onEnded = [weak, feed, program, weakSubscriber] {
    if (auto self = weak.lock()) self->subscriptionFailed(feed, program, weakSubscriber, "connection ended");
  };
  bool taken = false;
  Renewal renewal;
  {
    std::lock_guard lock(_m);
    if (!_stopped) {
      auto it = _subs.find(feed.id);
      // Rechecked because the lock was released while the subscriber was set up. A new
      // subscription needs the feed to have no entry; a renewal needs the entry to be the very
      // subscriber that failed, so a feed that left, or left and returned, does not get a second
      // one.
      if (replacing ? (it != _subs.end() && it->second == replacing) : it == _subs.end()) {
        _subs[feed.id] = subscriber;
        taken = true;
        // A renewal keeps the generation: its feed never left, so there is no earlier gone-check
        // to outdate.
        if (program && !replacing) {
          _programFeed = feed.id;
          ++_programGeneration;
        }
        if (replacing) {
          // Cleared here so that a failure of the new subscriber can schedule the next renewal.
          // The record is copied because the log and the callback below run without the lock.
          _renewals[feed.id].pending = false;
          renewal = _renewals[feed.id];
        }
      }
    }
  }
  // Stopped after the map points to the new subscriber, so an ending that the old one reports now
  // no longer matches the entry and is ignored.
  if (replacing && taken) replacing->stop();
  if (!taken) {
    // stop ran meanwhile, or the feed left: never leave a subscription receiving behind the map's back.
    subscriber->stop();
    return;
  }
  if (replacing) {
    LinkLog("guest %s subscription of feed %s renewed, attempt %d: %s", program ? "program" : "return",
            feed.id.c_str(), renewal.attempts, renewal.reason.c_str());
    if (auto callback = onSubscriptionRenewed.get()) callback(program, renewal.attempts, renewal.reason);
  }
  subscriber->start(feed.id, [weak, feed, program, weakSubscriber](const std::string& error) {
    if (auto self = weak.lock()) self->subscriptionStarted(feed, program, weakSubscriber, error);
  });
}

void BVGuestLink::subscriptionStarted(const janus::Feed& feed, bool program,
                                      const std::weak_ptr<janus::Subscriber>& weakSubscriber,
                                      const std::string& error) {
  if (error.empty()) {
    auto subscriber = weakSubscriber.lock();
    std::lock_guard lock(_m);
    auto it = _subs.find(feed.id);
    // A successful start ends the row of failures, so the next failure waits the shortest delay
    // again. A late success from a subscriber that has been replaced must not reset the count of
    // its successor.
    if (subscriber && it != _subs.end() && it->second == subscriber) _renewals[feed.id].attempts = 0;
    return;
  }
  systemLog(std::string("BrevantaLink: ") + (program ? "program" : "return") + " subscribe failed: " + error);
  subscriptionFailed(feed, program, weakSubscriber, error);
}

void BVGuestLink::subscriptionFailed(const janus::Feed& feed, bool program,
                                     const std::weak_ptr<janus::Subscriber>& weakSubscriber,
                                     const std::string& reason) {
  auto subscriber = weakSubscriber.lock();
  if (!subscriber) return;
  // Tried again while the feed is listed (a feed that leaves takes its entry with it): a program without a
  // picture or a guest without the studio's sound for the rest of the session is worse than a few more tries.
  int attempt = 0;
  {
    std::lock_guard lock(_m);
    auto it = _subs.find(feed.id);
    if (_stopped || it == _subs.end() || it->second != subscriber) return;
    Renewal& renewal = _renewals[feed.id];
    if (renewal.pending) return;  // an ending may be reported more than once
    renewal.pending = true;
    renewal.reason = reason;
    // Raised before the delay is worked out, so the first failure is attempt 1. By the doubling
    // the header describes, the defaults give waits of 1, 2, 4, 8 and then again 8 seconds.
    attempt = ++renewal.attempts;
  }
  const auto delay =
      renewalDelay(attempt, _environment.subscriptionRetryDelay, _environment.subscriptionRetryMax);
  LinkLog("guest %s subscription of feed %s failed (%s), renewing in %.1f s", program ? "program" : "return",
          feed.id.c_str(), reason.c_str(), std::chrono::duration<double>(delay).count());
  std::weak_ptr<BVGuestLink> weak = weak_from_this();
  _queue->asyncAfter(delay, [weak, feed, program, weakSubscriber] {
    auto self = weak.lock();
    auto failed = weakSubscriber.lock();
    // Passing the failed subscriber lets startSubscription confirm that it is still the feed's
    // entry when the wait is over.
    if (self && failed) self->startSubscription(feed, program, failed);
  });
}

std::vector<std::string> BVGuestLink::subscribedFeeds() const {
  std::lock_guard lock(_m);
  std::vector<std::string> ids;
  for (const auto& entry : _subs) ids.push_back(entry.first);
  return ids;
}

uint64_t BVGuestLink::subscriptionBytesReceived() const {
  std::vector<std::shared_ptr<janus::Subscriber>> subs;
  {
    std::lock_guard lock(_m);
    for (const auto& entry : _subs) subs.push_back(entry.second);
  }
  // Covers the subscriptions held at this moment, so the total can fall when a feed leaves and is
  // no running count for the whole session.
  uint64_t total = 0;
  for (const auto& subscriber : subs) total += subscriber->bytesReceived();
  return total;
}

std::string BVGuestLink::programFeed() const {
  std::lock_guard lock(_m);
  return _programFeed;
}

std::string BVGuestLink::returnFeed() const {
  std::lock_guard lock(_m);
  return _returnFeed;
}

std::string BVGuestLink::publisherId() const {
  std::shared_ptr<janus::Publisher> publisher;
  {
    std::lock_guard lock(_m);
    publisher = _publisher;
  }
  return publisher ? publisher->id() : std::string();
}

// ---- Timers -------------------------------------------------------------------------------------------------

void BVGuestLink::startNetworkTimer() {
  std::weak_ptr<BVGuestLink> weak = weak_from_this();
  std::lock_guard lock(_m);
  // A publish that completes after stop must not leave a timer running.
  if (_stopped || _netTimer) return;
  _netTimer = std::make_unique<Timer>(*_queue, kNetworkInterval, [weak] {
    if (auto self = weak.lock()) self->measureNetwork();
  });
  _netTimer->start();
}

void BVGuestLink::setVideoMuted(bool muted) {
  // The exchange lets just the call that changes the value go on; setting the same value again
  // neither restarts the timer nor asks for a key frame.
  if (_videoMuted.exchange(muted) == muted) return;
  std::unique_ptr<Timer> old;
  {
    std::lock_guard lock(_m);
    old = std::move(_blackTimer);
  }
  // Cancelled outside `_m`, which was held just long enough to take the timer out.
  if (old) old->cancel();
  old.reset();
  camera().requestKeyFrameForSwitch();  // the first picture after the switch is whole
  if (muted) startBlackTimer();
}

void BVGuestLink::startBlackTimer() {
  std::weak_ptr<BVGuestLink> weak = weak_from_this();
  auto tick = [weak] {
    // The flag is read again on each tick, so one already queued when the camera is unmuted sends
    // no black frame.
    if (auto self = weak.lock(); self && self->_videoMuted.load()) self->sendBlackFrame();
  };
  std::lock_guard lock(_m);
  if (_stopped || _blackTimer) return;
  _blackTimer = std::make_unique<Timer>(*_queue, kBlackFrameInterval, tick);
  _blackTimer->start();
  _queue->async(tick);  // the first black frame at once, the timer's after 200 ms
}

// ---- Feed display protocol -------------------------------------------------------------------------------

std::string BVGuestLink::displayLocked() const {
  // Puts the full text together from the fields as they stand. A method that changes a field must
  // call rebuildLocked under the same lock and sendDisplay after releasing it, or the room keeps
  // the old text.
  return MakeGuestDisplay(_baseDisplay, _cameraFormats, _netText, _monitorText, _keyText);
}

std::string BVGuestLink::display() const {
  std::lock_guard lock(_m);
  return _display;
}

int32_t BVGuestLink::keyRevision() const {
  std::lock_guard lock(_m);
  return _keyRevision;
}

std::string BVGuestLink::cameraFormats() const {
  std::lock_guard lock(_m);
  return _cameraFormats;
}

void BVGuestLink::setCameraFormats(const std::string& formats) {
  {
    std::lock_guard lock(_m);
    _cameraFormats = CleanDisplayField(formats);
    rebuildLocked();
  }
  sendDisplay();
}

void BVGuestLink::sendDisplay() {
  // Two threads that each rebuilt the display must not let the older text overtake the newer one on its way
  // to the publisher.
  using Send = std::pair<std::string, std::shared_ptr<janus::Publisher>>;
  _displaySender.run(
      _m,
      [this]() -> std::optional<Send> {
        // Before publish and after stop there is nobody to send to. Text equal to the last one
        // sent is skipped, and several rebuilds during one delivery result in a single send of the
        // newest text.
        if (!_publisher || _stopped || _sentDisplay == _display) return std::nullopt;
        _sentDisplay = _display;
        return Send{_display, _publisher};
      },
      [](const Send& send) { send.second->setDisplay(send.first); });
}

void BVGuestLink::reportMonitorMicrophone(int32_t mic, int32_t speakers) {
  const std::string text = MonitorText(mic, speakers);
  {
    std::lock_guard lock(_m);
    // An unchanged report causes no traffic to the room.
    if (text == _monitorText) return;
    _monitorText = text;
    rebuildLocked();
  }
  sendDisplay();
}

void BVGuestLink::reportSpeedTestUpload(int32_t upload, int32_t download) {
  if (upload <= 0 && download <= 0) return;
  int64_t uploadMax = 0;
  {
    std::lock_guard lock(_m);
    // Both maxima grow even when the display is left alone below. Reading and storing are separate
    // steps, and `_m` keeps two reports from undoing each other's maximum.
    _speedUploadBps.store(std::max(_speedUploadBps.load(), upload));
    _speedDownBps.store(std::max(_speedDownBps.load(), download));
    // The speed test fills the network field just while it is empty; text already there is kept.
    if (!_netText.empty()) return;
    _netText = SpeedTestNetText(upload, download);
    rebuildLocked();
    uploadMax = _speedUploadBps.load();
  }
  sendDisplay();
  // The logged cap is four fifths of the best upload: 10,000,000 bps gives 8000 kbps. The product
  // is taken in 64 bits because four times a large 32-bit rate could overflow.
  LinkLog("guest speed test: up %.2f Mbps, down %.2f Mbps (encoder cap %.0f kbps)", upload / 1'000'000.0,
          download / 1'000'000.0, static_cast<double>(uploadMax * 4 / 5) / 1000.0);
}

void BVGuestLink::requestProgramKeyFrame() {
  std::shared_ptr<janus::Subscriber> program;
  {
    std::lock_guard lock(_m);
    if (_stopped) return;
    if (auto it = _subs.find(_programFeed); it != _subs.end()) program = it->second;
    // A key picture that began to arrive since the last request answered it; if it still broke, the
    // next request need not wait out the interval.
    const uint32_t answers = program ? program->keyPicturesBegun() : 0;
    // A subscriber that reports a shorter answer time shortens the pause; 0.4 s remains the upper
    // bound.
    const double interval = program ? std::min(kProgramKeyInterval, program->keyAnswerSeconds()) : kProgramKeyInterval;
    const double t = now();
    // The first request passes because `_programKeyAt` is still 0. With an interval of 0.4 s, a
    // request at 10.0 s goes out and one at 10.1 s is held for the remaining 0.3 s, unless a key
    // picture has begun since, which changes the count and lets it through at once.
    if (_programKeyAt != 0 && t - _programKeyAt < interval && answers == _programKeyAnswers) {
      // Paced, not dropped: a picture that broke again just after a key frame still needs the next one,
      // and nothing may ask again for a while. One request waits for the end of the interval.
      if (!_programKeyWaiting) {
        _programKeyWaiting = true;
        std::weak_ptr<BVGuestLink> weak = weak_from_this();
        const auto wait = std::chrono::duration<double>(interval - (t - _programKeyAt));
        _queue->asyncAfter(std::chrono::duration_cast<std::chrono::nanoseconds>(wait), [weak] {
          auto self = weak.lock();
          if (!self) return;
          {
            std::lock_guard lock(self->_m);
            // Cleared before the call below, so that the repeated request can be paced again if
            // another one went out meanwhile. The inner scope must release `_m` first, as
            // requestProgramKeyFrame locks it and the mutex is not recursive.
            self->_programKeyWaiting = false;
          }
          self->requestProgramKeyFrame();
        });
      }
      return;
    }
    _programKeyAt = t;
    _programKeyAnswers = answers;
    // The request travels two ways: the raised number changes the display text, so sendDisplay has
    // something new to send, and the subscriber asks on its own connection.
    ++_keyRevision;
    _keyText = std::to_string(_keyRevision);
    rebuildLocked();
  }
  sendDisplay();
  if (program) program->requestKeyframeNow();
}

void BVGuestLink::applyProgramDisplay(const ProgramDisplay& program, bool subscribe, const janus::Feed* feed) {
  bool personal = false;
  {
    std::lock_guard lock(_m);
    // Stored even while a personal wish is in force, because feedChanged falls back to these
    // values when that wish is withdrawn.
    _commonEdge = program.request.edge;
    _commonFPS = program.request.fps;
    _commonShort = program.request.shortEdge;
    _commonOrient = program.orientation;
    personal = _personalWish;
  }
  if (auto callback = onHostOrientation.get()) callback(program.orientation);
  // The personal wish takes precedence over the program's common one. An edge and a frame rate
  // that are both zero or less mean there is no request to pass on.
  if (!personal && (program.request.edge > 0 || program.request.fps > 0)) {
    if (auto callback = onHostRequest.get()) callback(program.request.edge, program.request.fps, program.request.shortEdge);
  }
  // A feed list leads to a subscription; a mere display change of the program feed does not.
  if (subscribe && feed) subscribeProgram(*feed);
}

void BVGuestLink::sawFeeds(const std::vector<janus::Feed>& feeds) {
  const std::string ownId = publisherId();
  for (const janus::Feed& feed : feeds) {
    if (const auto program = ParseProgramDisplay(feed.display)) {
      applyProgramDisplay(*program, true, &feed);
      continue;
    }
    const auto wishes = ParseReturnDisplay(feed.display, ownId);
    if (!wishes) continue;  // other guests and their return feeds
    const bool personal = wishes->request.edge > 0 || wishes->request.fps > 0;
    {
      std::lock_guard lock(_m);
      _returnFeed = feed.id;
      // The personal wish wins in either list order. With the return feed first, this flag holds
      // the common request back; with the program feed first, the common request goes out and the
      // personal one follows it.
      _personalWish = personal;
    }
    applyEncoderWish(wishes->encoder);
    applyMonitorWish(wishes->monitor);
    applyQualityWish(wishes->quality);
    if (personal) {
      if (auto callback = onHostRequest.get()) callback(wishes->request.edge, wishes->request.fps, wishes->request.shortEdge);
    }
    subscribeReturn(feed);
  }
}

void BVGuestLink::feedChanged(const std::string& feedId, const std::string& display) {
  std::string programFeed;
  std::string returnFeed;
  {
    std::lock_guard lock(_m);
    programFeed = _programFeed;
    returnFeed = _returnFeed;
  }
  if (!programFeed.empty() && feedId == programFeed) {
    if (const auto program = ParseProgramDisplay(display)) {
      applyProgramDisplay(*program, false, nullptr);
      return;
    }
  }
  // Display changes of other feeds end here. A program display that cannot be parsed also falls
  // through to this point.
  if (returnFeed.empty() || feedId != returnFeed) return;
  const auto wishes = ParseReturnDisplay(display, publisherId());
  if (!wishes) return;
  applyEncoderWish(wishes->encoder);
  applyMonitorWish(wishes->monitor);
  applyQualityWish(wishes->quality);
  // The personal wish follows the return display even while nobody listens for requests, so that a program
  // display read later does not override a personal request the host still holds.
  const bool personal = wishes->request.edge > 0 || wishes->request.fps > 0;
  CameraRequest common;
  {
    std::lock_guard lock(_m);
    _personalWish = personal;
    common = {_commonEdge, _commonFPS, _commonShort};
  }
  auto callback = onHostRequest.get();
  if (!callback) return;
  if (personal) {
    callback(wishes->request.edge, wishes->request.fps, wishes->request.shortEdge);
  } else if (common.edge > 0 || common.fps > 0) {
    // For example, with a common request of 1280 at 30 fps, withdrawing a personal 1920 calls back
    // with 1280 and 30. If there is no common request either, nothing is called and the owner
    // keeps what it has.
    callback(common.edge, common.fps, common.shortEdge);  // a withdrawn personal request falls back
  }
}

void BVGuestLink::applyMonitorWish(const MonitorWish& wish) {
  int32_t oldKey = 0;
  {
    std::lock_guard lock(_m);
    // The return display also changes for other reasons; a monitor wish that stayed the same must
    // not be carried out twice.
    if (wish == _monitor) return;
    oldKey = _monitor.key;
    _monitor = wish;
  }
  // The key is handled before the level check, so a wish with a new key and no levels still gets
  // its key frame.
  if (wish.key > 0 && wish.key != oldKey) requestKeyFrameNow();
  // A negative value means no wish for that level. With just one of them negative the callback
  // still runs and receives the negative value as it is.
  if (wish.mic < 0 && wish.spk < 0) return;
  char line[160];
  std::snprintf(line, sizeof line, "BrevantaLink: host asks for microphone %d, speakers %d (press %d)", wish.mic,
                wish.spk, wish.revision);
  systemLog(line);
  if (auto callback = onHostMonitor.get()) callback(wish.mic, wish.spk);
}

}  // namespace brevanta
