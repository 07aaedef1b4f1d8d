/*
 * Runs microphone capture, return playback and echo cancellation as one session. Streams are
 * opened, restarted and torn down by tasks on the control queue, while the watchdog and the
 * answers to starts run on the main queue; the two sides reach each other by posting tasks that
 * hold weak pointers. The installed microphone callback doubles as the sign that a session is
 * running, and recoveries, switches and configuration restarts check it before they touch a
 * stream. A start also carries an operation token, so that a later start or stop can overtake it.
 */
#include "audio/guest_audio.h"

#include <algorithm>
#include <future>
#include <thread>

#include "audio/audio_log.h"
#include "audio/guest_audio_engine.h"
#include "audio/return_playback.h"
#include "platform/settings.h"
#include "platform/sound_devices.h"
#include "platform/sound_server.h"
#include "platform/sound_stream.h"

namespace brevanta {

namespace {

constexpr double kConfigWindowSeconds = 10.0;
constexpr size_t kMaxConfigChanges = 4;

std::string streamDescription(const SoundStream* s) {
  if (!s) return "none";
  char text[256];
  std::snprintf(text, sizeof text, "%s, %d ch float32 at %u Hz", s->device().c_str(), s->channels(), s->rate());
  return text;
}

}  // namespace

std::shared_ptr<GuestAudio> GuestAudio::make() { return make(Options{}); }

std::shared_ptr<GuestAudio> GuestAudio::make(const Options& options) {
  // The wiring below needs a weak pointer, which exists only once a shared pointer owns the
  // object, so it is done here and not in the constructor.
  std::shared_ptr<GuestAudio> audio(new GuestAudio(options));
  std::weak_ptr<GuestAudio> weak = audio;
  // The reports run inside a microphone delivery, which the engine outlives (see `openCapture`): like the
  // delivery itself they take no hold on it.
  GuestAudio* self = audio.get();
  MicPath::Reports reports;
  reports.level = [self](float dBFS) { self->postLevel(dBFS); };
  reports.silence = [self](bool silent) { self->postSilence(silent); };
  // A restart stops the stream whose delivery asks for it, so it is queued rather than run on the
  // spot.
  reports.restartWithoutVoiceProcessing = [self, weak] {
    self->control_.async([weak] {
      if (auto again = weak.lock()) again->restartWithoutVoiceProcessing();
    });
  };
  reports.beforeEcho = [self](int64_t frames) { self->feedPlayedReference(frames); };
  audio->micPath_ = std::make_unique<MicPath>(audio->echo_.get(), audio->clock_, std::move(reports));
  audio->referenceQueue_->post([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->reference_->setOnAccessNeeded([weak](bool needed) {
      auto again = weak.lock();
      if (!again) return;
      std::function<void(bool)> cb;
      {
        // Copied under the lock and called outside it: a callback that sets another callback would
        // otherwise block on the same mutex.
        std::lock_guard<std::mutex> l(again->callbackLock_);
        cb = again->onSystemAudioNeeded_;
      }
      if (cb) cb(needed);
    });
  });
  return audio;
}

GuestAudio::GuestAudio(const Options& options)
    : options_(options),
      main_(options.main ? *options.main : MainQueue::shared()),
      clock_(options.clock ? *options.clock : Clock::system()),
      settings_(options.settings ? *options.settings : Settings::standard()),
      echo_(std::make_unique<EchoCanceller>(48, options.echo)),
      playback_(std::make_shared<ReturnPlayback>(clock_)) {
  SpeakerReference::Options ref = options.reference;
  if (options.referenceOnOwnThread) referenceThread_ = std::make_unique<QueueThread>("brevanta.ref");
  // From here on the reference's work is posted to this queue, whichever thread serves it; without
  // a thread of its own it shares the main queue.
  referenceQueue_ = referenceThread_ ? &referenceThread_->queue() : &main_;
  ref.main = referenceQueue_;
  ref.clock = &clock_;
  reference_ = SpeakerReference::make(*echo_, ref);
  // Audio reported as played is queued here until `feedPlayedReference` pulls it in step with the
  // microphone's frames.
  playback_->setPlayed([played = &played_](const float* l, const float* r, int64_t n) { played->push(l, r, n); });
  engine_ = std::make_unique<Engine>();
  engine_->id = engineId_.load();
}

GuestAudio::~GuestAudio() {
  // The reference's tap stops before the canceller it feeds goes with the fields below. On a thread of its
  // own, the stop a leave posted there may be running right now: this one runs after it there, and is
  // waited for. On the main queue, which has ended at quit, the posted stop never comes: it runs here.
  if (referenceThread_ && !referenceThread_->isCurrent()) {
    std::promise<void> stopped;
    // `stopped` lives on this stack frame; the wait below keeps it alive until the task has set
    // it.
    referenceThread_->queue().post([this, &stopped] {
      reference_->stopNow();
      stopped.set_value();
    });
    stopped.get_future().wait();
  } else {
    reference_->stopNow();
  }
  // The stop's own teardown, queued before, could no longer reach this object; the streams and the module
  // we loaded on the server go now.
  control_.sync([this] { teardownEngine(); });
}

// ---- the operation token and the callbacks ----

uint64_t GuestAudio::raiseOperation() {
  // Makes the tokens of earlier starts stale: their next `operationIs` fails and they give up.
  std::lock_guard<std::mutex> l(operationLock_);
  return ++operation_;
}

bool GuestAudio::operationIs(uint64_t token) {
  std::lock_guard<std::mutex> l(operationLock_);
  return operation_ == token;
}

// Returns a shared owner, so a delivery that has fetched the callback can finish with it while
// `stop` clears the field.
std::shared_ptr<const GuestAudio::OnMic> GuestAudio::onMic() const {
  std::lock_guard<std::mutex> l(callbackLock_);
  return onMic_;
}

void GuestAudio::setOnMic(std::shared_ptr<const OnMic> onMic, uint64_t token) {
  std::lock_guard<std::mutex> l(callbackLock_);
  onMic_ = std::move(onMic);
  // Lets a failed start tell its own callback from that of a newer one.
  onMicToken_ = token;
}

bool GuestAudio::running() const { return onMic() != nullptr; }

void GuestAudio::setOnLevel(std::function<void(float)> onLevel) {
  std::lock_guard<std::mutex> l(callbackLock_);
  onLevel_ = std::move(onLevel);
}

void GuestAudio::setOnSilence(std::function<void(bool)> onSilence) {
  std::lock_guard<std::mutex> l(callbackLock_);
  onSilence_ = std::move(onSilence);
}

void GuestAudio::setOnSystemAudioNeeded(std::function<void(bool)> onSystemAudioNeeded) {
  std::lock_guard<std::mutex> l(callbackLock_);
  onSystemAudioNeeded_ = std::move(onSystemAudioNeeded);
}

void GuestAudio::setOutputMuted(bool muted) { playback_->setOutputMuted(muted); }
bool GuestAudio::outputMuted() const { return playback_->outputMuted(); }

void GuestAudio::setFailure(std::string text) {
  std::lock_guard<std::mutex> l(failureLock_);
  failure_ = std::move(text);
}

std::string GuestAudio::failure() const {
  std::lock_guard<std::mutex> l(failureLock_);
  return failure_;
}

// The reports go to the main queue and read the callback when they run there.
template <class T>
void GuestAudio::postReport(std::function<void(T)> GuestAudio::*slot, T value) {
  std::weak_ptr<GuestAudio> weak = weak_from_this();
  main_.post([weak, slot, value] {
    auto self = weak.lock();
    if (!self) return;
    std::function<void(T)> cb;
    {
      std::lock_guard<std::mutex> l(self->callbackLock_);
      cb = (*self).*slot;
    }
    if (cb) cb(value);
  });
}

void GuestAudio::postLevel(float dBFS) { postReport(&GuestAudio::onLevel_, dBFS); }
void GuestAudio::postSilence(bool silent) { postReport(&GuestAudio::onSilence_, silent); }

void GuestAudio::playReturnAudio(const float* samples, int64_t frames) { playback_->playReturnAudio(samples, frames); }

void GuestAudio::handleMicBuffer(const float* in, int64_t frames, int channels, double rate) {
  const auto deliver = onMic();
  // Without a session the buffer still goes to the microphone path, with a null callback.
  // `deliver` keeps the callback alive until the call returns.
  const MicPath::Deliver* d = deliver ? deliver.get() : nullptr;
  micPath_->handleMicBuffer(in, frames, channels, rate, voiceProcessing_.load(), micMuted(), d);
}

void GuestAudio::feedPlayedReference(int64_t frames) {
  // The two buffers only grow and share one size, so allocation ends once the largest block has
  // been seen. Both references below are then fed the same number of frames.
  if (static_cast<int64_t>(playedLeft_.size()) < frames) {
    playedLeft_.resize(static_cast<size_t>(frames));
    playedRight_.resize(static_cast<size_t>(frames));
  }
  played_.pull(playedLeft_.data(), playedRight_.data(), frames);
  reference_->feedAppPlayback(playedLeft_.data(), playedRight_.data(), frames);
  reference_->feedTapReference(frames);
}

// ---- start and stop ----

void GuestAudio::start(OnMic onMic, std::function<void(bool)> done) {
  // Taken before the work is queued, so a stop or another start overtakes this one even while it
  // still waits for the control queue.
  const uint64_t token = raiseOperation();
  std::weak_ptr<GuestAudio> weak = weak_from_this();
  MainQueue* main = &main_;
  auto callback = std::make_shared<const OnMic>(std::move(onMic));
  control_.async([weak, token, callback, done, main] {
    auto self = weak.lock();
    // Brings the result to the main queue and checks the token once more there. A session that
    // came up but was overtaken by a stop answers false and gets no watchdog; the teardown queued
    // by that stop closes its streams.
    auto answer = [&](bool ok) {
      main->post([weak, token, ok, done] {
        auto self = weak.lock();
        if (!self) {
          if (done) done(false);
          return;
        }
        const bool accepted = ok && self->operationIs(token);
        if (accepted) {
          self->installObservers();
          self->startWatchdog();
        } else {
          // A failed start leaves no callback behind: a later microphone choice must not start capture
          // outside any session. A newer start's callback stays.
          std::lock_guard<std::mutex> l(self->callbackLock_);
          if (self->onMicToken_ == token) self->onMic_.reset();
        }
        if (done) done(accepted);
      });
    };
    if (!self) return answer(false);
    if (!self->permitted()) {
      self->setFailure("microphone permission");
      audioLog("Brevanta Guest: microphone permission refused");
      return answer(false);
    }
    if (!self->operationIs(token)) return answer(false);
    self->setOnMic(callback, token);
    // A stop may have cleared the callback between the check above and the install, which then put
    // it back. This second check ends the start, and the answer removes the callback by its token.
    if (!self->operationIs(token)) return answer(false);
    const bool ok = self->setUpEngine() && self->startEngine();
    answer(ok);
  });
}

bool GuestAudio::permitted() { return options_.permitted ? options_.permitted() : true; }

void GuestAudio::stop() {
  raiseOperation();
  // The tick already scheduled finds another generation and returns without arming the next.
  ++watchdogGeneration_;
  watchdogOn_ = false;
  // Cleared before the teardown is queued: a recovery or switch waiting ahead of it then finds no
  // session and leaves the streams alone.
  setOnMic(nullptr, 0);
  micPath_->resetForStop();
  reference_->stop();
  std::function<void(float)> level;
  {
    std::lock_guard<std::mutex> l(callbackLock_);
    level = onLevel_;
  }
  // Takes the callback as it is now, unlike `postReport`, so the last level goes to the one set at
  // the time of the stop.
  if (level) main_.post([level] { level(-90.0f); });
  observing_ = false;
  std::weak_ptr<GuestAudio> weak = weak_from_this();
  control_.async([weak] {
    if (auto self = weak.lock()) self->teardownEngine();
  });
  playback_->reset();
}

// ---- the control queue: set-up, starts, recovery, rebuild, teardown ----

bool GuestAudio::setUpEngine() {
  // Picks one of two modes. A chosen microphone found on the server is captured directly, without
  // the system's echo cancellation; otherwise the echo-cancelling module is tried. A missing
  // microphone or module is logged and worked around, not treated as a failure, so the result is
  // true on all paths.
  separateMic_ = false;
  ensureControl();
  const std::string mic = settings_.string(kMicSetting).value_or("");
  if (!mic.empty()) {
    std::optional<SoundDevice> device;
    // A setting that names one of our own devices is treated like an unplugged one and falls
    // through to the system's microphone.
    if (controlServer_ && !isOurDevice(mic)) device = controlServer_->source(mic);
    if (device) {
      separateMic_ = true;
      voiceProcessing_ = false;
      unloadStaleEchoCancel();
      audioLog("Brevanta Guest: chosen microphone captured on its own, with the app's own echo canceller");
      return true;
    }
    audioLog("Brevanta Guest: chosen microphone is not connected, using the system's");
  }
  unloadStaleEchoCancel();
  if (settings_.boolean("noVoiceProcessing")) {
    voiceProcessing_ = false;
  } else {
    std::string error;
    voiceProcessing_ = loadEchoCancel(&error);
    if (!voiceProcessing_) audioLog("Brevanta Guest: echo cancellation unavailable: %s", error.c_str());
  }
  return true;
}

// Starts the streams and retries by calling itself. With voice processing on and `echoRetries_` at
// 0, the first two failures each lead to another try after 400 ms; the third turns voice
// processing off for a fourth and last try. With it off already, a failure is final.
bool GuestAudio::startEngine() {
  // Audio left from the earlier streams would otherwise be pulled as the reference for the new
  // capture.
  played_.reset();
  if (separateMic_) return startOutputOnly();
  engine_->capture.reset();
  micPath_->resetTapCalls();
  ensureControl();
  // An empty string lets the start go ahead. Other text counts as the error and takes the same
  // retry path as a real failure.
  std::string error = options_.refuseStart ? options_.refuseStart(voiceProcessing_) : "";
  const bool ok = error.empty() && ensurePlayback(&error) && openCapture(&error);
  if (ok) {
    echoRetries_ = 0;
    streamsRunning_ = true;
    updateWatched();
    const bool noEcho = settings_.boolean("noEchoCanceller");
    reference_->configure(!noEcho, true);
    if (!noEcho) audioLog("Brevanta Guest: own echo canceller on (voice processing %d)", voiceProcessing_ ? 1 : 0);
    audioLog("Brevanta Guest: audio engine running, input %s, output %s, voice processing %d",
             streamDescription(engine_->capture.get()).c_str(), streamDescription(engine_->playback.get()).c_str(),
             voiceProcessing_ ? 1 : 0);
    audioLog("Brevanta Guest: default output device %s", defaultOutputDescription().c_str());
    return true;
  }
  setFailure("engine start: " + error);
  audioLog("Brevanta Guest: audio engine failed: %s", error.c_str());
  engine_->capture.reset();
  streamsRunning_ = false;
  if (!voiceProcessing_) return false;
  if (echoRetries_ <= 1) {
    ++echoRetries_;
    audioLog("Brevanta Guest: trying echo cancellation again (%lld)", static_cast<long long>(echoRetries_));
    stopStreams();
    // This sleeps on the control queue, so a teardown queued by `stop` waits until the retries are
    // over.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return startEngine();
  }
  audioLog("Brevanta Guest: retrying without echo cancellation");
  stopStreams();
  if (!turnVoiceProcessingOff()) return false;
  return startEngine();
}

// Returns false only when a loaded module could not be unloaded. The fields are cleared either
// way: `startEngine` gives up on false, while the recovery and the restart ignore the result and
// start anyway.
bool GuestAudio::turnVoiceProcessingOff() {
  bool ok = true;
  if (engine_->echoModule) {
    ok = controlServer_ && controlServer_->unloadModule(*engine_->echoModule);
    engine_->echoModule.reset();
    engine_->sourceMaster.clear();
    engine_->sinkMaster.clear();
  }
  voiceProcessing_ = false;
  // Whatever played into the module's sink goes to the default output from now on.
  engine_->playback.reset();
  return ok;
}

// Opens the microphone as well, through `openMicSession`, once playback is there. A failure ends
// the start at once, since no module is involved that a retry could drop.
bool GuestAudio::startOutputOnly() {
  micPath_->resetTapCalls();
  std::string error;
  if (!ensurePlayback(&error)) {
    setFailure("engine start: " + error);
    audioLog("Brevanta Guest: audio engine failed: %s", error.c_str());
    return false;
  }
  if (!openMicSession()) return false;
  streamsRunning_ = true;
  updateWatched();
  reference_->configure(!settings_.boolean("noEchoCanceller"), true);
  audioLog("Brevanta Guest: audio engine running (output only), output %s, own echo canceller on",
           streamDescription(engine_->playback.get()).c_str());
  audioLog("Brevanta Guest: default output device %s", defaultOutputDescription().c_str());
  return true;
}

// Looks the device up again because a restart can arrive here without a new `setUpEngine`. If the
// microphone was unplugged meanwhile, the start fails, `restartForConfiguration` rebuilds, and
// `setUpEngine` then falls back to the system's microphone.
bool GuestAudio::openMicSession() {
  engine_->capture.reset();
  const std::string mic = settings_.string(kMicSetting).value_or("");
  std::optional<SoundDevice> device;
  if (!mic.empty() && !isOurDevice(mic) && ensureControl()) device = controlServer_->source(mic);
  if (!device) {
    setFailure("microphone device");
    audioLog("Brevanta Guest: the chosen microphone could not be opened");
    return false;
  }
  std::string error;
  if (!openCapture(&error)) {
    setFailure("microphone session");
    audioLog("Brevanta Guest: the chosen microphone could not be added to a capture session");
    return false;
  }
  // A stream that opened but has already ended makes the start fail.
  const bool live = !engine_->capture->ended();
  audioLog("Brevanta Guest: capturing from %s (running %d)", device->description.c_str(), live ? 1 : 0);
  return live;
}

void GuestAudio::freshEngine() {
  auto fresh = std::make_unique<Engine>();
  // Reports that still carry the former id are dropped by `configurationChanged`.
  fresh->id = ++engineId_;
  // The connections outlive the streams they carried.
  fresh->playbackServer = std::move(engine_->playbackServer);
  fresh->captureServer = std::move(engine_->captureServer);
  engine_ = std::move(fresh);
}

void GuestAudio::teardownEngine() {
  // A start, switch or recovery queued before this teardown may have configured the reference after the
  // stop's own call; this one follows them on the main queue.
  reference_->stop();
  stopStreams();
  // Comes after the streams have stopped, as they may run through the module's source and sink.
  // `freshEngine` then forgets the module, whatever the unload returned.
  if (engine_->echoModule && controlServer_) controlServer_->unloadModule(*engine_->echoModule);
  freshEngine();
  echoRetries_ = 0;
  std::lock_guard<std::mutex> l(watchLock_);
  watched_.clear();
}

// Goes further than a restart: it chooses the microphone anew, takes a new engine id and clears
// the canceller's processing state. `freshEngine` drops the record of a loaded module, and
// `setUpEngine` calls `unloadStaleEchoCancel` before it loads another.
bool GuestAudio::rebuildEngine() {
  stopStreams();
  freshEngine();
  echoRetries_ = 0;
  echo_->resetProcessing();
  return setUpEngine() && startEngine();
}

void GuestAudio::recoverMicrophone(int64_t n) {
  std::weak_ptr<GuestAudio> weak = weak_from_this();
  // Whatever happens here, the watchdog is free again afterwards: a recovery that found the engine
  // stopped must not leave every later stall ignored.
  struct Done {
    std::weak_ptr<GuestAudio> weak;
    MainQueue* main;
    ~Done() {
      main->post([weak = weak] {
        auto self = weak.lock();
        if (!self) return;
        // The restart set the call count back, so the present count becomes the baseline for the
        // next tick.
        self->lastTapCalls_ = self->micPath_->tapCalls();
        self->recovering_ = false;
      });
    }
  } done{weak, &main_};
  if (!running()) return;
  stopStreams();
  // Recoveries 1 and 2 restart with the same set-up; from the third on, voice processing is given
  // up.
  if (n > 2 && voiceProcessing_) {
    audioLog("Brevanta Guest: still nothing, restarting without the system's echo cancellation");
    turnVoiceProcessingOff();
  }
  startEngine();
}

// The result of the start is not passed on. The callback stays installed after a failure, so a
// running watchdog sees no deliveries and queues a recovery.
void GuestAudio::restartWithoutVoiceProcessing() {
  if (!running()) return;
  stopStreams();
  turnVoiceProcessingOff();
  micPath_->resetChannel();
  startEngine();
}

void GuestAudio::restartForConfiguration() {
  if (!running()) return;
  // The module follows the devices it was loaded with: new defaults need it loaded anew.
  if (mastersStale()) {
    rebuildEngine();
    return;
  }
  // The cheaper restart keeps the engine and its id; only when it fails is everything built anew.
  stopStreams();
  if (!startEngine()) rebuildEngine();
}

// ---- the main queue: watchdog and configuration changes ----

void GuestAudio::installObservers() { observing_ = true; }

void GuestAudio::startWatchdog() {
  // A new generation ends an earlier chain of ticks, so two chains don't count stalls side by
  // side.
  const uint64_t generation = ++watchdogGeneration_;
  watchdogOn_ = true;
  stalledTicks_ = recoveries_ = lastTapCalls_ = 0;
  armWatchdog(generation);
}

void GuestAudio::armWatchdog(uint64_t generation) {
  std::weak_ptr<GuestAudio> weak = weak_from_this();
  main_.postAfter(options_.watchdogInterval, [weak, generation] {
    auto self = weak.lock();
    // One timer leads to the next only while the generation matches. The weak pointer keeps a
    // pending timer from holding the object alive.
    if (!self || !self->watchdogOn_ || self->watchdogGeneration_ != generation) return;
    self->watchdogTick();
    self->armWatchdog(generation);
  });
}

void GuestAudio::watchdogTick() {
  if (!running()) return;
  const int64_t calls = micPath_->tapCalls();
  // Compares for a difference, not for growth, because a restart sets the count back to zero.
  if (calls != lastTapCalls_) {
    lastTapCalls_ = calls;
    stalledTicks_ = 0;
    // A change to zero comes from a restart, not from audio, and must not clear the recoveries.
    // Otherwise their number would not reach 3, where voice processing is dropped.
    if (calls >= 1) recoveries_ = 0;
    return;
  }
  // Counts of 40, 57, 57, 57 on successive ticks start a recovery at the fourth. While a recovery
  // or a switch is under way, no second one is queued.
  if (++stalledTicks_ < 2 || recovering_) return;
  stalledTicks_ = 0;
  const int64_t n = ++recoveries_;
  recovering_ = true;
  ++recoveriesSeen_;
  audioLog("Brevanta Guest: microphone delivered nothing for 2 s (engine running %d), recovery %lld",
           streamsRunning_ ? 1 : 0, static_cast<long long>(n));
  std::weak_ptr<GuestAudio> weak = weak_from_this();
  control_.async([weak, n] {
    if (auto self = weak.lock()) self->recoverMicrophone(n);
  });
}

void GuestAudio::configurationChanged(uint64_t engineId) {
  // A change reported for a replaced engine says nothing about the streams in use now.
  if (!running() || !observing_ || engineId != engineId_.load()) return;
  const double now = clock_.nowSeconds();
  std::erase_if(configChanges_, [now](double t) { return t < now - kConfigWindowSeconds; });
  configChanges_.push_back(now);
  // Changes at 0, 1, 2 and 3 s each restart; one at 4 s is the fifth within 10 s and is left
  // alone. It stays in the list, so a steady run of changes goes on being ignored until enough old
  // entries expire.
  if (configChanges_.size() > kMaxConfigChanges) {
    audioLog("Brevanta Guest: audio configuration keeps changing, leaving it");
    return;
  }
  audioLog("Brevanta Guest: audio configuration changed, restarting");
  std::weak_ptr<GuestAudio> weak = weak_from_this();
  control_.async([weak] {
    if (auto self = weak.lock()) self->restartForConfiguration();
  });
}

// ---- microphones ----

void GuestAudio::selectMic(const std::string& id) {
  // Stored even without a session, as `setUpEngine` reads the setting at the next start.
  settings_.setString(kMicSetting, id);
  audioLog("Brevanta Guest: microphone chosen: %s", id.empty() ? "system default" : id.c_str());
  if (!running()) return;
  micPath_->resetForSwitch();
  stalledTicks_ = recoveries_ = lastTapCalls_ = 0;
  // Keeps the watchdog from queueing a recovery while the switch itself interrupts the deliveries.
  recovering_ = true;
  std::weak_ptr<GuestAudio> weak = weak_from_this();
  MainQueue* main = &main_;
  control_.async([weak, main] {
    if (auto self = weak.lock()) {
      // Checked again here, since a stop may have come while this task waited.
      if (self->running()) {
        const double began = self->clock_.nowSeconds();
        const bool ok = self->rebuildEngine();
        const double took = self->clock_.nowSeconds() - began;
        const std::string why = ok ? "" : " (" + self->failure() + ")";
        audioLog("Brevanta Guest: microphone switch %s in %.2f s%s", ok ? "done" : "failed", took, why.c_str());
      }
    }
    // Posted whether the switch worked, failed or was skipped, or the watchdog would stay held
    // off. After a failed switch it can then start recovering.
    main->post([weak] {
      auto self = weak.lock();
      if (!self) return;
      self->recovering_ = false;
      self->stalledTicks_ = 0;
      self->lastTapCalls_ = self->micPath_->tapCalls();
    });
  });
}

GuestAudio::EngineState GuestAudio::engineState() {
  EngineState s;
  // Waits its turn on the control queue, so it can take as long as a start with its retries. The
  // call count is read afterwards and may be newer than the other fields.
  control_.sync([&] {
    s.streamsRunning = streamsRunning_;
    s.voiceProcessing = voiceProcessing_;
    s.separateMic = separateMic_;
    s.input = engine_->capture ? engine_->capture->device() : "";
    s.output = engine_->playback ? engine_->playback->device() : "";
    s.sourceMaster = engine_->sourceMaster;
    s.sinkMaster = engine_->sinkMaster;
  });
  s.tapCalls = micPath_->tapCalls();
  return s;
}

}  // namespace brevanta
