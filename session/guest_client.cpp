/*
 * Runs a guest session as a chain of callbacks: speed test, camera, audio engine, then a join loop
 * that asks for the room until the guest is let in, refused or gone. After its wait a step
 * compares generation_ and drops a stale result, and the loop has a number of its own so that a
 * re-join can replace an older loop within one session. A lost link leads back to the join loop
 * with camera and audio still running, while an ended session stops them. Changes go into state_,
 * and changed() then tells the observers on the spot.
 */
#include "session/guest_client.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/freed_memory.h"
#include "platform/system_log.h"
#include "session/network_log.h"
#include "session/room_code.h"
#include "text/localized_text.h"

namespace brevanta {
namespace {

constexpr int64_t kSpeedReuseNanos = 600'000'000'000;  // a reading younger than 600 s is reused
constexpr auto kTrimAfterLinkDelay = std::chrono::seconds(2);

// The format string must take exactly two doubles; text beyond 159 characters is cut off.
std::string format(const char* fmt, double a, double b) {
  char text[160];
  std::snprintf(text, sizeof text, fmt, a, b);
  return text;
}

// The phases in which a session is under way. Idle and the phases a session ends in are outside,
// so joinRoom may start a new session from them without leaveRoom first.
bool inSession(Phase p) {
  return p == Phase::waiting || p == Phase::connecting || p == Phase::live || p == Phase::reconnecting;
}

// Length of the UTF-8 sequence that `lead` begins (1 for a stray byte, so that bad input still advances).
size_t sequenceLength(unsigned char lead) {
  // Bytes 0x80 to 0xc1 and those above 0xf4 cannot begin a valid sequence, so they fall through to
  // a length of 1.
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  if (lead >= 0xe0) return lead <= 0xef ? 3 : 1;
  if (lead >= 0xc2) return 2;
  return 1;
}

// Needs i + n to lie within the string and does not check the continuation bytes. The bytes e2 80
// 8d give 0x2000 | 0 | 0x0d = 0x200d, the joiner that guestNameFrom looks for.
uint32_t codePointAt(const std::string& s, size_t i, size_t n) {
  const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
  if (n == 1) return b(0);
  if (n == 2) return ((b(0) & 0x1f) << 6) | (b(1) & 0x3f);
  if (n == 3) return ((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
  return ((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
}

// Code points that never begin a user-perceived character of their own: combining marks, joiners,
// variation selectors and skin-tone modifiers.
bool extendsCharacter(uint32_t c) {
  return (c >= 0x300 && c <= 0x36f) || (c >= 0x1ab0 && c <= 0x1aff) || (c >= 0x1dc0 && c <= 0x1dff) ||
         (c >= 0x20d0 && c <= 0x20ff) || (c >= 0xfe20 && c <= 0xfe2f) || c == 0x200c || c == 0x200d ||
         (c >= 0xfe00 && c <= 0xfe0f) || (c >= 0x1f3fb && c <= 0x1f3ff) || (c >= 0xe0100 && c <= 0xe01ef);
}

}  // namespace

// The limits are tested before the cast because converting an out-of-range double to an integer is
// undefined. NaN fails both comparisons, so it needs its own test. 3e9 gives 2147483647.
int32_t clampToInt32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// Walks the trimmed text by code points and counts only those that begin a character. An "e"
// followed by U+0301 counts once, and so do two emoji held together by U+200D.
std::string guestNameFrom(const std::string& typed, const std::string& fallback) {
  size_t begin = 0;
  size_t end = typed.size();
  while (begin < end && (typed[begin] == ' ' || typed[begin] == '\t')) ++begin;
  while (end > begin && (typed[end - 1] == ' ' || typed[end - 1] == '\t')) --end;
  if (begin == end) return fallback;
  size_t i = begin;
  int characters = 0;
  bool afterJoiner = false;
  while (i < end) {
    // A sequence cut short by the end of the text is taken at the length that is left, so
    // codePointAt does not read past it.
    const size_t n = std::min(sequenceLength(static_cast<unsigned char>(typed[i])), end - i);
    const uint32_t c = codePointAt(typed, i, n);
    // The first code point counts even if it is a combining mark, since there is nothing before it
    // to extend.
    const bool starts = !(characters > 0 && (extendsCharacter(c) || afterJoiner));
    // Stops at the start of the 41st character rather than after the 40th, so that marks and
    // joined parts belonging to the 40th are kept.
    if (starts && characters == 40) break;
    if (starts) ++characters;
    afterJoiner = c == 0x200d;
    i += n;
  }
  return typed.substr(begin, i - begin);
}

// Cuts at whichever of the two signs comes first: "a/b?c#d" gives "a/b". With neither present the
// search returns npos and the whole text is kept.
std::string addressWithoutQuery(const std::string& address) {
  return address.substr(0, address.find_first_of("?#"));
}

// ---- Construction -----------------------------------------------------------------------------------

std::shared_ptr<GuestClient> GuestClient::create(GuestClientParts parts) {
  // The constructor is private, which rules out make_shared. The three calls below use
  // weak_from_this(), which yields a usable pointer only once a shared_ptr owns the object, so
  // they cannot move into the constructor.
  auto client = std::shared_ptr<GuestClient>(new GuestClient(std::move(parts)));
  client->watchCamera();
  client->refreshMics();
  client->refreshCameras();
  return client;
}

// The order of initialization matters: main_ and settings_ read `parts` before it is moved into
// parts_, and clock_ needs main_. The camera and audio ports must be set, as they are used without
// a null check.
GuestClient::GuestClient(GuestClientParts parts)
    : main_(parts.mainQueue ? *parts.mainQueue : MainQueue::shared()),
      clock_(main_.clock()),
      settings_(parts.settings ? *parts.settings : Settings::standard()),
      parts_(std::move(parts)),
      camera_(parts_.camera),
      audio_(parts_.audio),
      screen_(clock_),
      selfPreview_(clock_) {
  // Until the first listing is in, the system default is the one microphone there is.
  state_.mics = {{"", localizedText("mic.default")}};
  state_.micChoice = audio_->micChoice();
  statsSince_ = clock_.nowNanos();
  rejoinPause_ = RejoinPause(parts_.rejoin);
}

void GuestClient::watchCamera() {
  // A camera unplugged during a session leaves it with sound only, as one that never opened does, so the
  // room screen offers the retry.
  std::weak_ptr<GuestClient> weak = weak_from_this();
  // The callback changes state_ without a post, so it counts on being called on the main thread.
  camera_->setOnLost([weak](const std::string& failure) {
    auto self = weak.lock();
    // A loss outside a session changes nothing, and a second report finds cameraMissing already
    // set.
    if (!self || !inSession(self->state_.phase) || self->state_.cameraMissing) return;
    self->log("Brevanta Guest: camera lost, going on with sound only: " + failure);
    self->state_.cameraMissing = true;
    self->changed();
    self->setCamOn(false);
  });
}

GuestClient::~GuestClient() {
  // Stops the loop's pause and the request under way. The step and answer callbacks hold the
  // client weakly, so one that still arrives finds nothing to act on.
  cancelJoinLoop();
  if (link_) link_->stop();
}

void GuestClient::log(const std::string& line) const {
  if (parts_.log) {
    parts_.log(line);
  } else {
    systemLog(line);
  }
}

// ---- Published state --------------------------------------------------------------------------------

int GuestClient::addObserver(std::function<void()> onChange) {
  // Tokens count up from 1 and are not handed out again, so a late removeObserver cannot hit a
  // newer observer.
  const int token = nextObserver_++;
  observers_.emplace(token, std::move(onChange));
  return token;
}

void GuestClient::removeObserver(int token) { observers_.erase(token); }

void GuestClient::changed() {
  // A copy: an observer may add or remove observers while it is told.
  const auto observers = observers_;
  // Because the copy is walked, an observer removed during the round may still be called once in
  // it, and one added is first told at the next change.
  for (const auto& [token, onChange] : observers) {
    if (onChange) onChange();
  }
}

// Tells the observers even when the phase stays the same, as it does on each repeated lobby
// answer. Observers that care only about transitions must compare for themselves.
void GuestClient::setPhase(Phase phase) {
  state_.phase = phase;
  changed();
}

// ---- Joining ----------------------------------------------------------------------------------------

void GuestClient::joinRoom(const std::string& codeText, const std::string& nameText) {
  // A second join during a session is ignored; the running one has to end or be left first.
  if (inSession(state_.phase)) return;
  const std::string code = roomCode(codeText);
  if (code.empty()) return;
  code_ = code;
  name_ = guestNameFrom(nameText, localizedText("guest.default"));
  settings_.setString(kGuestNameKey, name_);
  state_.hostPictureSeen = false;
  changed();
  state_.unreachable = ServiceTrouble::none;
  changed();
  wasLive_ = false;
  joined_ = false;
  rejoinPause_.reset();
  setPhase(Phase::connecting);
  ++generation_;  // wraps only after 2^63 joins; the comparison is all that matters
  const int64_t g = generation_;
  std::weak_ptr<GuestClient> weak = weak_from_this();
  // Posted, so joinRoom returns before the chain begins. A leaveRoom in between raises
  // generation_, and entrySpeed then stops at its first line.
  main_.post([weak, g] {
    if (auto self = weak.lock()) self->entrySpeed(g);
  });
}

void GuestClient::entrySpeed(int64_t g) {
  if (generation_ != g) return;  // left before the task began
  // Both times come from the controller's clock, not the wall clock. A reading 599 s old is
  // reused; at exactly 600 s the test runs again.
  if (state_.speedTestReading && speedReadingAtNanos_ && clock_.nowNanos() - *speedReadingAtNanos_ < kSpeedReuseNanos) {
    log(format("Brevanta Guest: using speed test from Settings: %.2f Mbps up, %.2f Mbps down",
               state_.speedTestReading->uploadBps / 1e6, state_.speedTestReading->downloadBps / 1e6));
    entryCamera(g);
    return;
  }
  std::weak_ptr<GuestClient> weak = weak_from_this();
  parts_.runSpeedTest([weak, g](std::optional<SpeedFigures> figures) {
    auto self = weak.lock();
    if (!self || self->generation_ != g) return;
    if (figures) {
      self->storeSpeedReading(*figures);
      self->log(format("Brevanta Guest: speed test %.2f Mbps up, %.2f Mbps down", figures->uploadBps / 1e6,
                       figures->downloadBps / 1e6));
    }
    // A failed speed test does not hold up the join; an older reading, if there is one, stays in
    // place.
    self->entryCamera(g);
  });
}

// Used by the entry test and the manual one, so a manual reading spares the next join its test.
// The wall-clock time is published with the figures, while the clock's own time decides on reuse.
void GuestClient::storeSpeedReading(const SpeedFigures& figures) {
  state_.speedTestReading = GuestSpeedTest{figures.uploadBps, figures.downloadBps, std::chrono::system_clock::now()};
  speedReadingAtNanos_ = clock_.nowNanos();
  changed();
}

void GuestClient::entryCamera(int64_t g) {
  std::weak_ptr<GuestClient> weak = weak_from_this();
  // The callback needs the token that start() only returns afterwards, hence the shared cell. The
  // callback's work is posted to the main queue, so it runs after the assignment even if start()
  // reports at once.
  auto token = std::make_shared<uint64_t>(0);
  *token = camera_->start([weak, g, token, &main = main_](bool ok) {
    main.post([weak, g, token, ok] {
      auto self = weak.lock();
      if (!self) return;
      if (self->generation_ != g) {
        // The session ended while the camera opened: nothing more is started for it, and only a camera
        // that no newer session has asked for since is stopped.
        self->camera_->stopIfCurrent(*token);
        return;
      }
      if (ok) {
        // The switch is turned on only to undo an earlier camera failure. A guest who turned the
        // camera off by hand joins with it still off.
        if (self->state_.cameraMissing) self->setCamOn(true);
        self->state_.cameraMissing = false;
        self->changed();
        // Frames feed only the preview until the audio engine has started; entryAudio then
        // installs the sending callback.
        self->camera_->setOnFrame(self->previewOnly());
      } else {
        self->log("Brevanta Guest: camera failed, joining with sound only: " + self->camera_->failure());
        self->state_.cameraMissing = true;
        self->changed();
        self->setCamOn(false);
      }
      // Goes on with or without a camera. The token goes along so that a stale audio step can stop
      // this camera start and no newer one.
      self->entryAudio(g, *token);
    });
  });
}

void GuestClient::entryAudio(int64_t g, uint64_t cameraToken) {
  // Installed before the start, so the callbacks are in place when the engine begins to report.
  installAudioCallbacks();
  std::weak_ptr<GuestClient> weak = weak_from_this();
  auto token = std::make_shared<uint64_t>(0);
  *token = audio_->start(sendMicAudio(), [weak, g, token, cameraToken, &main = main_](bool ok) {
    main.post([weak, g, token, cameraToken, ok] {
      auto self = weak.lock();
      if (!self) return;
      const bool current = self->generation_ == g;
      if (ok) {
        if (current) {
          self->camera_->setOnFrame(self->sendCameraFrame());
          self->startJoinLoop(g);
        } else {
          self->audio_->stopIfCurrent(*token);
          self->camera_->stopIfCurrent(cameraToken);
        }
        return;
      }
      // An ended session's task stops only what no newer session started since.
      if (current) {
        self->camera_->stop();
      } else {
        self->camera_->stopIfCurrent(cameraToken);
      }
      const std::string failure = self->audio_->failure();
      self->log("Brevanta Guest: microphone failed: " + failure);
      if (!current) return;
      // Unlike a missing camera, a failed microphone ends the attempt. The detail is published
      // before the phase, so observers told of noAccess can already read it.
      self->state_.noAccessDetail = failure;
      self->changed();
      self->setPhase(Phase::noAccess);
    });
  });
}

// ---- The join loop ----------------------------------------------------------------------------------

void GuestClient::cancelJoinLoop() {
  // Loop numbers start at 1, so 0 matches no loop and a late step or answer is dropped.
  activeLoop_ = 0;
  if (loopPause_) main_.cancel(std::exchange(loopPause_, 0));
  // The member is emptied before the call, so a cancel that leads back here does not run twice.
  if (auto cancel = std::exchange(cancelJoin_, nullptr)) cancel();
}

// Replaces any loop under way, so at most one is active. The loop number tells apart loops of the
// same session, which share a generation, and the generation tells apart sessions.
void GuestClient::startJoinLoop(int64_t g, std::chrono::nanoseconds pause) {
  cancelJoinLoop();
  const uint64_t loop = nextLoop_++;
  activeLoop_ = loop;
  std::weak_ptr<GuestClient> weak = weak_from_this();
  auto step = [weak, loop, g] {
    if (auto self = weak.lock()) {
      // This task has run, so its id must not be left for cancelJoinLoop to cancel.
      self->loopPause_ = 0;
      self->joinStep(loop, g);
    }
  };
  if (pause.count() > 0) {
    loopPause_ = main_.postAfter(pause, std::move(step));
  } else {
    loopPause_ = main_.post(std::move(step));
  }
}

void GuestClient::joinStep(uint64_t loop, int64_t g) {
  if (activeLoop_ != loop) return;
  std::weak_ptr<GuestClient> weak = weak_from_this();
  cancelJoin_ = parts_.requestJoin(code_, name_, [weak, loop, g](JoinOutcome outcome) {
    if (auto self = weak.lock()) self->joinAnswered(loop, g, std::move(outcome));
  });
}

// Handles the answer to one join request: success hands over to enterRoom, an end closes the
// session, and a retry schedules the next joinStep under the same loop number.
void GuestClient::joinAnswered(uint64_t loop, int64_t g, JoinOutcome outcome) {
  if (generation_ != g || activeLoop_ != loop) return;
  cancelJoin_ = nullptr;
  noteJoinOutcome(g, outcome);
  // A guest who never got in is told why the studio cannot be reached; after that it is a lost connection.
  if (outcome.kind == JoinOutcome::Kind::success) joined_ = true;
  const bool unreachable = outcome.kind == JoinOutcome::Kind::retry && outcome.reconnecting && !joined_;
  state_.unreachable = unreachable ? outcome.trouble : ServiceTrouble::none;
  changed();
  switch (outcome.kind) {
    case JoinOutcome::Kind::success:
      activeLoop_ = 0;
      enterRoom(outcome.answer, g);
      return;
    case JoinOutcome::Kind::ended: {
      activeLoop_ = 0;
      Phase p = outcome.phase;
      // A guest who was already live is not told of a refusal at the door: denied or banned
      // becomes kicked, and notFound becomes closed. Both results also make endSession call the
      // attention hook.
      if (wasLive_) {
        if (p == Phase::denied || p == Phase::banned) p = Phase::kicked;
        if (p == Phase::notFound) p = Phase::closed;
      }
      endSession(p);
      return;
    }
    case JoinOutcome::Kind::retry: {
      setPhase(outcome.reconnecting ? Phase::reconnecting : Phase::waiting);
      std::weak_ptr<GuestClient> weak = weak_from_this();
      // The pause is 3 s when reconnecting and 2.5 s in the lobby unless the parts say otherwise.
      // Its id is kept so that leaving cancels it.
      loopPause_ = main_.postAfter(outcome.reconnecting ? parts_.retryPause : parts_.waitingPause, [weak, loop, g] {
        if (auto self = weak.lock()) {
          self->loopPause_ = 0;
          self->joinStep(loop, g);
        }
      });
      return;
    }
  }
}

// ---- Ending and leaving -----------------------------------------------------------------------------

void GuestClient::dropLink() {
  if (pictureCheck_) main_.cancel(std::exchange(pictureCheck_, 0));
  // link_ is empty before stop() is called, so a state report that the stop causes is ignored by
  // handleLinkState.
  std::shared_ptr<LinkPort> link = std::move(link_);
  {
    // Held only for the reset, not across stop(), so the camera and microphone paths that read
    // sharedLink_ do not wait for the link to shut down.
    std::lock_guard<std::mutex> lock(linkLock_);
    sharedLink_.reset();
  }
  if (link) {
    link->stop();
    // A link's codecs, pools and connections are let go over the next moments, on their own threads; the
    // allocator would keep their memory for good.
    controlQueue_.asyncAfter(kTrimAfterLinkDelay, [] { returnFreedMemory(); });
  }
  if (state_.mediaConnected) {
    state_.mediaConnected = false;
    changed();
  }
}

// Leaves generation_ as it is, so code that resumes after a wait must check the phase as well. The
// devices are stopped before the phase is published, and the attention hook comes last.
void GuestClient::endSession(Phase phase) {
  dropLink();
  camera_->stop();
  audio_->stop();
  screen_.reset();
  selfPreview_.reset();
  resetStats();
  setPhase(phase);
  if ((phase == Phase::kicked || phase == Phase::closed) && attention_) attention_();
}

void GuestClient::leaveRoom() {
  // An ended session, such as a kicked one, is not idle yet, so leaving it runs the full clean-up
  // and returns to idle.
  if (state_.phase == Phase::idle && !link_) return;
  // Raised first, so that steps still waiting on the speed test, camera or audio find themselves
  // stale.
  ++generation_;
  cancelJoinLoop();
  dropLink();
  camera_->stop();
  audio_->stop();
  state_.micSilent = false;
  changed();
  state_.systemAudioNeeded = false;
  changed();
  screen_.reset();
  selfPreview_.reset();
  resetStats();
  setPhase(Phase::idle);
}

// ---- The link's state -------------------------------------------------------------------------------

void GuestClient::handleLinkState(BVLinkState s, int64_t g, uint64_t linkSerial) {
  // A dropped link of this same session (a re-join made a new one) no longer speaks for it either.
  if (generation_ != g || !link_ || linkSerial != linkSerial_) return;
  log("Brevanta Guest: link state " + std::to_string(s));
  switch (s) {
    case BVLinkStateLive:
      // Stays set through later reconnects until the next joinRoom; joinAnswered uses it to reword
      // refusals.
      wasLive_ = true;
      setPhase(Phase::live);
      return;
    case BVLinkStateLost: {
      // Read before the link goes: a gateway that could not be reached at all is tried again soon, one that
      // took the join but never the media less and less often.
      const LinkLoss loss = linkCarriedMedia_       ? LinkLoss::carriedMedia
                            : link_->gatewayReached() ? LinkLoss::noMedia
                                                      : LinkLoss::unreachable;
      dropLink();
      state_.hostPictureSeen = false;
      changed();
      setPhase(Phase::reconnecting);
      // The generation stays and only a new loop begins. Camera and audio are not stopped, so the
      // next link can take over without opening them again.
      startJoinLoop(g, rejoinPause_.after(loss, clock_.nowNanos()));
      return;
    }
    case BVLinkStateKicked:
      endSession(Phase::kicked);
      return;
    case BVLinkStateClosed:
      endSession(Phase::closed);
      return;
    default:
      return;
  }
}

// ---- Camera retry, microphones, cameras ---------------------------------------------------------------

void GuestClient::retryCamera() {
  if (!state_.cameraMissing || !inSession(state_.phase)) return;
  const int64_t g = generation_;
  std::weak_ptr<GuestClient> weak = weak_from_this();
  auto token = std::make_shared<uint64_t>(0);
  *token = camera_->start([weak, g, token, &main = main_](bool ok) {
    main.post([weak, g, token, ok] {
      auto self = weak.lock();
      if (!self) return;
      // An end (kicked, closed, refused) keeps the generation: the phase tells that the session is over.
      if (ok && self->generation_ == g && inSession(self->state_.phase)) {
        self->camera_->setOnFrame(self->sendCameraFrame());
        self->state_.cameraMissing = false;
        self->changed();
        // Comes after cameraMissing is cleared, and also unmutes the video of a link that is
        // already up.
        self->setCamOn(true);
        return;
      }
      // The camera opened too late for its session, so it is stopped unless a newer start has
      // taken it over.
      if (ok) self->camera_->stopIfCurrent(*token);
      self->log("Brevanta Guest: camera still unavailable: " + self->camera_->failure());
    });
  });
}

void GuestClient::refreshMics() {
  if (micsListing_) return;
  micsListing_ = true;
  std::weak_ptr<GuestClient> weak = weak_from_this();
  devicesQueue_.async([weak, audio = audio_, &main = main_] {
    // The capture's initializer runs while the closure is built, so listMics() is called on the
    // devices queue and only the finished list reaches the main thread.
    main.post([weak, mics = audio->listMics()]() mutable {
      auto self = weak.lock();
      if (!self) return;
      self->micsListing_ = false;
      if (mics == self->state_.mics) return;
      self->state_.mics = std::move(mics);
      self->changed();
    });
  });
}

void GuestClient::refreshCameras(std::function<void()> done) {
  const bool underWay = !camerasListing_.empty();
  // An empty callback is stored too, because a non-empty list is what marks a listing as under
  // way. A call with no callback followed by another gives two entries but one listing.
  camerasListing_.push_back(std::move(done));
  if (underWay) return;
  std::weak_ptr<GuestClient> weak = weak_from_this();
  devicesQueue_.async([weak, camera = camera_, &main = main_] {
    main.post([weak, list = camera->cameras()]() mutable {
      auto self = weak.lock();
      if (!self) return;
      // Emptied before the callbacks run, so one that calls refreshCameras starts a fresh listing.
      // They run after cameraList_ is updated and can read the new list.
      auto waiting = std::exchange(self->camerasListing_, {});
      if (list != self->cameraList_) {
        self->cameraList_ = std::move(list);
        self->changed();
      }
      for (auto& done : waiting)
        if (done) done();
    });
  });
}

void GuestClient::selectMic(const std::string& id) {
  audio_->selectMic(id);
  state_.micChoice = id;
  changed();
}

// Returns the last finished listing without touching the devices; it is empty until the first one
// is in.
std::vector<CameraInfo> GuestClient::cameras() const { return cameraList_; }
std::string GuestClient::cameraChoice() const { return camera_->cameraChoice(); }
void GuestClient::selectCamera(const std::string& id) { camera_->selectCamera(id); }
std::string GuestClient::cameraFailure() const { return camera_->failure(); }

// ---- The switches -----------------------------------------------------------------------------------

void GuestClient::setMicOn(bool on) {
  state_.micOn = on;
  changed();
  applyMicOn();
}

void GuestClient::setCamOn(bool on) {
  state_.camOn = on;
  changed();
  applyCamOn();
}

void GuestClient::setSpeakersOn(bool on) {
  state_.speakersOn = on;
  changed();
  applySpeakersOn();
}

// Mutes both the link and the engine. With no link only the engine is muted, and reportMonitor
// does nothing.
void GuestClient::applyMicOn() {
  if (link_) link_->setAudioMuted(!state_.micOn);
  audio_->setMicMuted(!state_.micOn);
  reportMonitor();
}

// Mutes only what the link sends; the camera itself keeps running.
void GuestClient::applyCamOn() {
  if (link_) link_->setVideoMuted(!state_.camOn);
}

void GuestClient::applySpeakersOn() {
  audio_->setOutputMuted(!state_.speakersOn);
  reportMonitor();
}

void GuestClient::reportMonitor() {
  if (!link_) return;
  const int32_t mic = state_.micOn ? 1 : 0;
  const int32_t speakers = state_.speakersOn ? 1 : 0;
  // The switches are read here on the main thread and sent from the serial queue, which keeps
  // reports in order. The captured pointer keeps the link alive until its report is made, even if
  // it is dropped meanwhile.
  controlQueue_.async([link = link_, mic, speakers] { link->reportMonitorMicrophone(mic, speakers); });
}

// ---- Speed test by hand -------------------------------------------------------------------------------

void GuestClient::runManualSpeedTest() {
  if (state_.speedTestRunning) return;
  state_.speedTestRunning = true;
  changed();
  state_.speedTestError.reset();
  changed();
  std::weak_ptr<GuestClient> weak = weak_from_this();
  // No generation is compared, because this test belongs to no session: its reading is kept even
  // if the guest joins or leaves meanwhile.
  parts_.runSpeedTest([weak](std::optional<SpeedFigures> figures) {
    auto self = weak.lock();
    if (!self) return;
    self->state_.speedTestRunning = false;
    self->changed();
    if (!figures) {
      self->state_.speedTestError = localizedText("settings.speedtest.failed");
      self->changed();
      return;
    }
    self->storeSpeedReading(*figures);
    self->log(format("Brevanta Guest: manual speed test %.2f Mbps up, %.2f Mbps down", figures->uploadBps / 1e6,
                     figures->downloadBps / 1e6));
  });
}

}  // namespace brevanta
