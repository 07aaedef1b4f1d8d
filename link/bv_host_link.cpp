// The host link's session, program publication, link state, roster and network meter.
#include "link/bv_host_link.h"

#include <algorithm>
#include <cmath>

#include "janus/web_socket_transport.h"
#include "link/config_from_room.h"
#include "link/link_log.h"
#include "platform/system_log.h"

namespace brevanta {

namespace {

// How long a guest's own network report stands in for the host's measurement of that guest. At the
// default two-second interval it covers about three ticks, so one missed report does not switch
// the source.
constexpr double kReportFreshSeconds = 6.0;
// A tick that follows the last one by this much or less keeps the previous rates, since dividing
// by a tiny interval would give wild figures. Byte totals are still counted.
constexpr double kMinMeasureSeconds = 0.2;

// Texts that reach the owner must be valid UTF-8; anything else becomes empty.
bool validUtf8(const std::string& text) {
  // Plain char may be signed, which would make every byte from 0x80 up negative and let it pass
  // the ASCII test below.
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra = 0;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII characters.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      // The narrowed second byte rejects overlong forms and surrogates: E0 A0 80 is U+0800, the
      // first character that needs three bytes, and ED 9F BF is U+D7FF, the last before the
      // surrogates.
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      // Same idea for four bytes: F0 90 80 80 is U+10000, the first that needs them, and F4 8F BF
      // BF is U+10FFFF, the last code point there is.
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // Keeps the reads below inside the text. With E2 82 at the very end, n - i is 2 and extra is
    // 2, so the cut-off character is refused.
    if (n - i <= extra) return false;
    if (s[i + 1] < low || s[i + 1] > high) return false;
    for (size_t k = 2; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

std::string utf8OrEmpty(const std::string& text) { return validUtf8(text) ? text : std::string(); }

}  // namespace

// The constructor is private, so make_shared cannot reach it. The link must be owned by a
// shared_ptr because its callbacks are built from weak_from_this().
std::shared_ptr<BVHostLink> BVHostLink::initWithRoom(std::shared_ptr<BVLinkRoom> room,
                                                     BVHostLinkEnvironment environment) {
  InstallLog();
  return std::shared_ptr<BVHostLink>(new BVHostLink(std::move(room), std::move(environment)));
}

// A null room becomes a default one, so _roomInfo can be dereferenced without a check. _clock is a
// reference into the caller's clock, which must outlive the link, and it is read from
// _environment, which therefore has to stay declared before it.
BVHostLink::BVHostLink(std::shared_ptr<BVLinkRoom> room, BVHostLinkEnvironment environment)
    : _environment(std::move(environment)),
      _clock(_environment.clock ? *_environment.clock : Clock::system()),
      _roomInfo(room ? std::move(room) : std::make_shared<BVLinkRoom>()),
      _queue(std::make_unique<SerialQueue>("brevanta.hostlink")),
      _budget(_clock) {}

// stop() leaves the scaler and its pool alone, so they are released here, under the lock that
// guards them.
BVHostLink::~BVHostLink() {
  stop();
  std::lock_guard encoder(_encoderM);
  _scaler.reset();
  _scalePool.reset();
}

// ---- Lifecycle -------------------------------------------------------------------------------------------

void BVHostLink::start() {
  // The session is built before the lock is taken. A second start, or one after stop, finds that
  // out below and simply drops the unused session.
  std::unique_ptr<janus::Transport> transport =
      _environment.makeTransport ? _environment.makeTransport() : std::make_unique<janus::WebSocketTransport>();
  auto session = janus::Session::create(std::move(transport), ConfigFromRoom(*_roomInfo));
  {
    std::lock_guard lock(_m);
    if (_stopped || _session) return;
    _session = session;
  }
  startNetworkTimer();
  std::weak_ptr<BVHostLink> weak = weak_from_this();
  // Set before connect so that an early loss is heard. The link owns the session, so a strong
  // capture here would keep both alive in a cycle.
  session->setOnConnectionLost([weak] {
    if (auto self = weak.lock()) self->setState(BVLinkStateLost);
  });
  session->connect([weak](const std::string& error) {
    auto self = weak.lock();
    if (!self) return;
    if (!error.empty()) {
      systemLog("BrevantaLink: host connect failed: " + error);
      self->setState(BVLinkStateLost);
      return;
    }
    // Set before join, so it tells a gateway that was reached from a room that was not joined.
    self->_gatewayReached.store(true);
    self->join();
  });
}

void BVHostLink::join() {
  std::shared_ptr<janus::Session> session;
  {
    std::lock_guard lock(_m);
    // A program that already exists ends the join here, so the link publishes at most one.
    if (_stopped || !_session || _program) return;
    session = _session;
  }
  auto program = janus::Publisher::create(session);
  std::weak_ptr<BVHostLink> weak = weak_from_this();
  janus::Publisher::Events events;
  events.onPublishers = [weak](const std::vector<janus::Feed>& feeds) {
    if (auto self = weak.lock()) self->sawFeeds(feeds);
  };
  events.onLeaving = [weak](const std::string& feedId) {
    if (auto self = weak.lock()) self->feedLeft(feedId);
  };
  events.onDisplay = [weak](const std::string& feedId, const std::string& display) {
    if (auto self = weak.lock()) self->guestChanged(feedId, display);
  };
  events.onConnection = [weak](bool up) {
    auto self = weak.lock();
    if (!self) return;
    // A connection that comes up does not make the state live; that happens when the publisher's
    // start succeeds. A connection that goes down does mark the link lost.
    if (!up) {
      self->setState(BVLinkStateLost);
    } else if (auto callback = self->onMediaConnected.get()) {
      callback();
    }
  };
  program->onKeyframeRequest = [weak] {
    if (auto self = weak.lock()) self->requestKeyFrameNow();
  };
  // The bitrate arrives with raise set to false, unlike a call to applyProgramBudget with one
  // argument.
  program->onBitrate = [weak](uint32_t bitrate) {
    if (auto self = weak.lock()) self->lowerProgramBudget(bitrate);
  };

  janus::Publisher::Options options;
  options.video = true;
  // Any value other than 1 selects H.265. The choice is kept in _programKind, so a later write to
  // programCodec does not alter what is recorded for this program.
  options.codec = programCodec.load() == 1 ? janus::VideoCodec::H264 : janus::VideoCodec::H265;
  _programKind.store(static_cast<int64_t>(options.codec));
  options.audio = false;
  options.stereo = true;
  options.audioBitrate = 64'000;
  // Only a failed or closed program connection is reported, never a merely disconnected one.
  options.graceSeconds = 0;
  {
    std::lock_guard lock(_m);
    // stop may have run since the first check. In that case the publisher is dropped unstarted;
    // otherwise it is stored under the same lock, where stop will find it.
    if (_stopped) return;
    _program = program;
  }
  {
    // Taken only after `_m` was released, as the two locks are never held together. A camera
    // request made before the program existed reaches the guests through this first display.
    std::lock_guard encoder(_encoderM);
    options.display = MakeProgramDisplay(_requestedCamera.request, _requestedCamera.orientation);
  }
  startProgramBudget();
  program->start(std::move(options), std::move(events), [weak](const std::string& error) {
    auto self = weak.lock();
    if (!self) return;
    if (!error.empty()) {
      systemLog("BrevantaLink: host join failed: " + error);
      self->setState(BVLinkStateLost);
      return;
    }
    self->setState(BVLinkStateLive);
  });
}

// The flag is raised and the guests are taken out in one locked step, then everything is shut down
// outside `_m`, because stopGuestMedia takes that lock itself. Guest media and the program end
// before the session that carries them is closed.
void BVHostLink::stop() {
  std::map<std::string, std::shared_ptr<GuestRx>> guests;
  std::shared_ptr<janus::Publisher> program;
  std::shared_ptr<janus::Session> session;
  {
    std::lock_guard lock(_m);
    if (_stopped) return;
    _stopped = true;
    guests.swap(_guests);
    program = _program;
    session = _session;
  }
  for (auto& [id, guest] : guests) stopGuestMedia(*guest);
  if (program) program->stop();
  {
    std::lock_guard encoder(_encoderM);
    if (_encoder) _encoder->invalidate();
    _encoder.reset();
  }
  if (session) {
    // Removed before close, so that the link's own closing is not taken for a lost connection.
    session->setOnConnectionLost(nullptr);
    session->close();
  }
  stopNetworkTimer();
  onState.clear();
  onRoster.clear();
  onGuestPicture.clear();
  onGuestAudio.clear();
  onGuestLive.clear();
  onGuestNetwork.clear();
  onNetwork.clear();
  onMediaConnected.clear();
}

BVLinkState BVHostLink::state() const {
  std::lock_guard lock(_m);
  return _state;
}

void BVHostLink::setState(BVLinkState state) {
  {
    std::lock_guard lock(_m);
    // A repeated state is dropped, and so is any state after stop, which is why shutting down
    // reports nothing.
    if (state == _state || _stopped) return;
    _state = state;
  }
  // States taken on two threads at once reach the owner in the order taken, the newest last.
  _stateDelivery.run(
      _m,
      [this]() -> std::optional<BVLinkState> {
        // Reads the newest `_state` and not the argument. If lost replaces live before this runs,
        // the owner hears only lost; if the state has returned to the one last reported, the owner
        // hears nothing.
        if (_reportedState == _state) return std::nullopt;
        _reportedState = _state;
        return _state;
      },
      [this](BVLinkState reported) {
        if (auto callback = onState.get()) callback(reported);
      });
}

// The returned pointer keeps the record alive even if the guest leaves right after the lock is
// released, so a caller may hold a guest that is no longer in the roster.
std::shared_ptr<BVHostLink::GuestRx> BVHostLink::findGuest(const std::string& id) const {
  std::lock_guard lock(_m);
  auto it = _guests.find(id);
  return it == _guests.end() ? nullptr : it->second;
}

std::shared_ptr<janus::Publisher> BVHostLink::programPublisher() const {
  std::lock_guard lock(_m);
  return _program;
}

std::string BVHostLink::programPublisherId() const {
  auto program = programPublisher();
  return program ? program->id() : std::string();
}

// Empty for an unknown guest or one without a return feed yet. The publisher is copied under `_m`
// and asked for its id after the lock is released.
std::string BVHostLink::returnPublisherId(const std::string& guestId) const {
  std::shared_ptr<janus::Publisher> publisher;
  {
    std::lock_guard lock(_m);
    auto it = _guests.find(guestId);
    if (it == _guests.end()) return {};
    publisher = it->second->returnPublisher;
  }
  return publisher ? publisher->id() : std::string();
}

// ---- Roster ----------------------------------------------------------------------------------------------

void BVHostLink::sawFeeds(const std::vector<janus::Feed>& feeds) {
  const std::string ownId = programPublisherId();
  bool added = false;
  for (const janus::Feed& feed : feeds) {
    // The program's own feed is not a guest, nor is a feed whose display starts with two
    // underscores; guestChanged applies the same prefix test.
    if (feed.display.starts_with("__") || feed.id == ownId) continue;
    {
      std::lock_guard lock(_m);
      // A feed already known keeps its record, so a list that repeats it does not rebuild its
      // media.
      if (_stopped || _guests.count(feed.id)) continue;
    }
    auto guest = std::make_shared<GuestRx>();
    guest->id = feed.id;
    // A display that cannot be parsed still gives a guest, with empty texts, which a later
    // readable display can fill in except for the tag.
    if (auto display = ParseGuestDisplay(feed.display)) {
      guest->name = display->name;
      guest->tag = display->tag;
      guest->cameraFormats = display->cameraFormats;
    }
    guest->soundReceiver = std::make_unique<OpusReceiver>(BVOpusDecoder::initWithChannels(2), "guest sound", _clock);
    guest->returnSender =
        std::make_unique<OpusSender>(BVOpusEncoder::initWithChannels(2, 48'000), "return mix", _clock);
    attach(guest);
    if (_environment.afterAttach) _environment.afterAttach(feed.id);

    std::shared_ptr<GuestRx> replaced;
    bool late = false;
    {
      std::lock_guard lock(_m);
      if (_stopped) {
        late = true;
      } else {
        auto& slot = _guests[feed.id];
        // Attaching ran without `_m`, so another thread may have entered the same id meanwhile.
        // For a new id the slot is null and nothing is replaced.
        replaced = std::exchange(slot, guest);
        added = true;
      }
    }
    // Media attached while stop ran, or a record that lost its place, would otherwise stay in the room as a
    // return feed nobody stops.
    if (late) stopGuestMedia(*guest);
    if (replaced) stopGuestMedia(*replaced);
  }
  // One roster for the whole list, however many guests it added.
  if (added) publishRoster();
}

void BVHostLink::guestChanged(const std::string& feedId, const std::string& display) {
  if (display.starts_with("__")) return;
  const auto read = ParseGuestDisplay(display);
  if (!read) return;
  bool rosterChanged = false;
  bool askKey = false;
  std::optional<BVLinkNetwork> report;
  {
    std::lock_guard lock(_m);
    auto it = _guests.find(feedId);
    if (it == _guests.end()) return;
    GuestRx& guest = *it->second;
    // Only a higher revision asks for a key picture. After revision 3, a display that repeats 3
    // asks for nothing and one with 4 asks once.
    if (read->key > guest.keyRevision) {
      guest.keyRevision = read->key;
      askKey = true;
    }
    int32_t mic = guest.monitorMicrophone, spk = guest.monitorSpeakers;
    // A display with neither value keeps what was known. With only one of them, the other goes
    // back to -1, not reported.
    if (read->mic || read->spk) {
      mic = read->mic ? Sign(*read->mic) : -1;
      spk = read->spk ? Sign(*read->spk) : -1;
    }
    rosterChanged = read->name != guest.name || read->cameraFormats != guest.cameraFormats ||
                    mic != guest.monitorMicrophone || spk != guest.monitorSpeakers;
    guest.name = read->name;
    guest.cameraFormats = read->cameraFormats;
    guest.monitorMicrophone = mic;
    guest.monitorSpeakers = spk;
    // The time noted here makes measureNetwork hold back its own figures for this guest while the
    // report is fresh. A report without a frame rate keeps the earlier one.
    if (read->network) {
      const NetworkReport& n = *read->network;
      report = BVLinkNetwork{n.upload, n.download, n.bytesSent, n.bytesReceived};
      guest.reportedAt = now();
      guest.reportedUpBps = n.upload;
      guest.reportedDownBps = n.download;
      if (n.programFPS) guest.programFPS = *n.programFPS;
    }
  }
  if (rosterChanged) publishRoster();
  if (askKey) requestKeyFrameNow();
  if (report) {
    if (auto callback = onGuestNetwork.get()) callback(utf8OrEmpty(feedId), *report);
  }
  applyGuestPlayback();
}

void BVHostLink::feedLeft(const std::string& feedId) {
  std::shared_ptr<GuestRx> guest;
  {
    std::lock_guard lock(_m);
    auto it = _guests.find(feedId);
    if (it == _guests.end()) return;
    guest = it->second;
    _guests.erase(it);
  }
  // Runs after the erase and outside `_m`, which stopGuestMedia locks itself; the mutex is not
  // recursive. The owner then hears that the guest is not live before getting the roster without
  // it.
  stopGuestMedia(*guest);
  if (auto callback = onGuestLive.get()) callback(utf8OrEmpty(feedId), false);
  publishRoster();
}

std::vector<BVLinkGuest> BVHostLink::roster() const {
  std::vector<BVLinkGuest> list;
  std::lock_guard lock(_m);
  for (const auto& [id, guest] : _guests) {
    std::string media = guest->subscriberRenewal.trouble;
    // With trouble on both sides the camera's text comes first and the return feed's follows after
    // a semicolon.
    if (!guest->returnRenewal.trouble.empty()) {
      media += (media.empty() ? "" : "; ") + guest->returnRenewal.trouble;
    }
    list.push_back({utf8OrEmpty(guest->id), utf8OrEmpty(guest->name), utf8OrEmpty(guest->tag),
                    utf8OrEmpty(guest->cameraFormats), guest->monitorMicrophone, guest->monitorSpeakers,
                    utf8OrEmpty(media)});
  }
  return list;
}

void BVHostLink::publishRoster() {
  const std::vector<BVLinkGuest> list = roster();
  if (auto callback = onRoster.get()) callback(list);
}

// ---- Network meter -----------------------------------------------------------------------------------------

void BVHostLink::startNetworkTimer() {
  std::lock_guard lock(_m);
  // Tested under the lock that stop raises its flag under, so no timer can be created once stop
  // has begun.
  if (_netTimer || _stopped) return;
  std::weak_ptr<BVHostLink> weak = weak_from_this();
  _netTimer = std::make_unique<Timer>(*_queue, _environment.networkInterval, [weak] {
    if (auto self = weak.lock()) self->measureNetwork();
  });
  _netTimer->start();
}

void BVHostLink::stopNetworkTimer() {
  std::unique_ptr<Timer> timer;
  {
    std::lock_guard lock(_m);
    // Moved out first and cancelled without `_m`, because the timer's own work, measureNetwork,
    // needs that lock.
    timer = std::move(_netTimer);
  }
  // Safe from the timer's own queue, so a stop that runs there does not wait on itself.
  if (timer) timer->cancel();
}

double BVHostLink::uploadBitsPerSecond() const {
  std::lock_guard lock(_m);
  return _upBps;
}

double BVHostLink::downloadBitsPerSecond() const {
  std::lock_guard lock(_m);
  return _downBps;
}

// Works in three steps: copy the media pointers under `_m`, read their byte counters without it,
// then take it again to turn the differences into rates. Callbacks follow once the lock is
// released.
void BVHostLink::measureNetwork() {
  std::shared_ptr<janus::Publisher> program;
  std::vector<std::shared_ptr<GuestRx>> guests;
  std::vector<std::pair<std::shared_ptr<janus::Publisher>, std::shared_ptr<janus::Subscriber>>> media;
  {
    std::lock_guard lock(_m);
    if (_stopped) return;
    program = _program;
    for (const auto& [id, guest] : _guests) {
      guests.push_back(guest);
      media.emplace_back(guest->returnPublisher, guest->subscriber);
    }
  }
  std::vector<uint64_t> guestSent, guestReceived;
  uint64_t sent = program ? program->bytesSent() : 0;
  uint64_t received = program ? program->bytesReceived() : 0;
  for (const auto& [publisher, subscriber] : media) {
    guestSent.push_back(publisher ? publisher->bytesSent() : 0);
    guestReceived.push_back(subscriber ? subscriber->bytesReceived() : 0);
    sent += guestSent.back();
    received += guestReceived.back();
  }
  const uint64_t programSent = program ? program->bytesSent() : 0;

  struct Report {
    std::string id;
    BVLinkNetwork network;
    bool reported = false;
  };
  std::vector<Report> reports;
  double up = 0, down = 0, programBps = 0;
  const double t = now();
  {
    std::lock_guard lock(_m);
    if (_stopped) return;
    // The sum can shrink when a guest leaves or a feed is made again. A drop from 5000 to 3000
    // counts as 0 instead of wrapping to a huge unsigned number, and 3000 becomes the next base.
    const uint64_t upBits = sent >= _lastSent ? (sent - _lastSent) * 8 : 0;
    const uint64_t downBits = received >= _lastReceived ? (received - _lastReceived) * 8 : 0;
    const uint64_t programDelta = programSent >= _lastProgramSent ? programSent - _lastProgramSent : 0;
    _programBytes += programDelta;
    _lastSent = sent;
    _lastReceived = received;
    _lastProgramSent = programSent;
    // The first run has no earlier time, so it only sets the bases. Later, 500,000 bytes more
    // after 2 seconds give 4,000,000 bits / 2 = 2 Mbit/s.
    const double dt = _lastReadAt > 0 ? t - _lastReadAt : 0;
    if (dt > kMinMeasureSeconds) {
      _upBps = upBits / dt;
      _downBps = downBits / dt;
      _programBps = programDelta * 8 / dt;
    }
    for (size_t i = 0; i < guests.size(); ++i) {
      GuestRx& guest = *guests[i];
      // What the host sends on the return feed is the guest's download, and what the subscription
      // receives is its upload.
      const uint64_t returnDelta = guestSent[i] >= guest.lastSentBytes ? guestSent[i] - guest.lastSentBytes : 0;
      guest.sentBytes += returnDelta;
      if (dt > kMinMeasureSeconds) guest.downBps = returnDelta * 8 / dt;
      guest.lastSentBytes = guestSent[i];
      const uint64_t subDelta =
          guestReceived[i] >= guest.lastReceivedBytes ? guestReceived[i] - guest.lastReceivedBytes : 0;
      guest.receivedBytes += subDelta;
      if (dt > kMinMeasureSeconds) guest.upBps = subDelta * 8 / dt;
      guest.lastReceivedBytes = guestReceived[i];
      // Each guest's download also includes the program, which is published once and not through
      // the guest's own return feed.
      reports.push_back({utf8OrEmpty(guest.id),
                         {guest.upBps, guest.downBps + _programBps, guest.receivedBytes, guest.sentBytes + _programBytes},
                         guest.reportedAt > 0 && t - guest.reportedAt < kReportFreshSeconds});
    }
    _lastReadAt = t;
    up = _upBps;
    down = _downBps;
    programBps = _programBps;
  }
  if (auto callback = onNetwork.get()) callback(up, down, programBps);
  if (auto callback = onGuestNetwork.get()) {
    for (const Report& report : reports) {
      // Fresh figures from the guest itself were already handed on by guestChanged, so sending the
      // measured ones too would make the owner's display jump between two sources.
      if (!report.reported) callback(report.id, report.network);
    }
  }
  // Comes last, so the governor works from the rates just stored.
  governGuestQuality();
}

}  // namespace brevanta
