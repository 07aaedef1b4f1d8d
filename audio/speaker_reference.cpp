/*
 * Decides what the echo canceller gets as its reference: a tap on everything the computer plays,
 * or the app's own playback when the tap is not usable. Control work is posted to the main queue,
 * where evaluate picks the source from the permission, the default output and the tap, and a
 * repeating check compares the loudness of both sources to notice a tap that hears nothing. The
 * audio calls measure power and pass samples on only if their source is the chosen one. lock_
 * guards that choice, the power sums, the votes and the report marks, and is released before the
 * canceller is fed or a line is logged.
 */
#include "audio/speaker_reference.h"

#include <algorithm>
#include <cctype>

#include "audio/audio_log.h"
#include "audio/echo_canceller.h"
#include "platform/settings.h"
#include "platform/sound_server.h"

namespace brevanta {

namespace {

// Mean square per sample, with full scale at 1.0, so this is -50 dB. Quieter app sound says
// nothing about whether the tap works.
constexpr double kAudible = 1e-5;
constexpr double kTapRetrySeconds = 30.0;
constexpr double kReportSeconds = 20.0;
// The canceller holds the microphone back by as much, so that the tap's sound still comes before its echo.
constexpr int64_t kTapPrime = EchoCanceller::kMicHold;

bool simulateSilentTapSetting() {
  // Read once per process; a later change of the setting has no effect until a restart.
  static const bool value = Settings::standard().boolean("simulateSilentTap");
  return value;
}

// Takes a copy so that it can lower the case in place. The unsigned char matters because tolower
// is undefined for negative values, which bytes of non-ASCII names can be.
bool mentionsHeadphones(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("headphone") != std::string::npos || text.find("headset") != std::string::npos ||
         text.find("earpiece") != std::string::npos;
}

// Sums in double so that small samples are not lost against a large running total.
double sumOfSquares(const float* x, int64_t n) {
  double s = 0.0;
  for (int64_t i = 0; i < n; ++i) s += static_cast<double>(x[i]) * x[i];
  return s;
}

}  // namespace

// No sink and a network sink both count as not open. The port type decides where it names
// something worn or held to the ear; otherwise the port's text is searched, which catches
// headphones reported under another type.
bool isOpenSpeakerDevice(const std::optional<SoundDevice>& sink) {
  if (!sink) return false;
  if (sink->network) return false;
  switch (sink->activePortType) {
    case SoundPortType::headphones:
    case SoundPortType::headset:
    case SoundPortType::earpiece:
    case SoundPortType::handset:
      return false;
    default:
      break;
  }
  return !mentionsHeadphones(sink->activePort);
}

std::shared_ptr<SpeakerReference> SpeakerReference::make(EchoCanceller& canceller) {
  return make(canceller, Options{});
}

// Objects are made only through a shared pointer because the posted tasks and callbacks rely on
// weak_from_this.
std::shared_ptr<SpeakerReference> SpeakerReference::make(EchoCanceller& canceller, const Options& options) {
  return std::shared_ptr<SpeakerReference>(new SpeakerReference(canceller, options));
}

// The main queue and clock are kept by reference, so those given in the options must outlive this
// object. The tap queue carries one channel, matching the mono mix made in handleTapAudio.
SpeakerReference::SpeakerReference(EchoCanceller& canceller, const Options& options)
    : canceller_(canceller),
      main_(options.main ? *options.main : MainQueue::shared()),
      clock_(options.clock ? *options.clock : Clock::system()),
      simulateSilentTap_(options.simulateSilentTap ? *options.simulateSilentTap : simulateSilentTapSetting()),
      tapOptions_(options.tap),
      hearingInterval_(options.hearingInterval),
      tapQueue_(1, kTapPrime) {}

SpeakerReference::~SpeakerReference() = default;

// The settings are stored inside the posted task, so only the main queue touches them. The weak
// pointer lets a task that runs after the object is gone do nothing. Repeated calls evaluate again
// but keep the running watcher.
void SpeakerReference::configure(bool allowed, bool fallbackOn) {
  std::weak_ptr<SpeakerReference> weak = weak_from_this();
  main_.post([weak, allowed, fallbackOn] {
    auto self = weak.lock();
    if (!self) return;
    self->allowed_ = allowed;
    self->fallbackOn_ = fallbackOn;
    if (!allowed) {
      self->stopNow();
      return;
    }
    if (!self->started_) {
      self->started_ = true;
      self->defaultSink();  // registers the device-change watch
    }
    if (!self->watcher_) self->armWatcher();
    self->evaluate();
  });
}

void SpeakerReference::stop() {
  std::weak_ptr<SpeakerReference> weak = weak_from_this();
  main_.post([weak] {
    if (auto self = weak.lock()) self->stopNow();
  });
}

std::optional<SoundDevice> SpeakerReference::defaultSink() {
  if (!listener_ || !listener_->alive()) {
    // A server that came back (or a first look) gets the watch again; without a server there is no
    // default output to read, and a watch that cannot be registered is skipped.
    listener_ = SoundServer::connect(SoundRole::control, nullptr, tapOptions_.timeout);
    // A missing server yields no device, which isOpenSpeaker treats as not open, so evaluate then
    // drops the tap.
    if (!listener_) return std::nullopt;
    listener_->setQueryTimeout(tapOptions_.timeout);
    std::weak_ptr<SpeakerReference> weak = weak_from_this();
    // The watch callback uses only the queue and the weak pointer and leaves the object alone
    // until the posted task runs.
    MainQueue* main = &main_;
    listener_->watch([weak, main](const std::vector<SoundChange>& changes, const SoundSnapshot&) {
      using K = SoundChange::Kind;
      // Changes of other kinds cannot alter the answer of isOpenSpeaker and are ignored.
      const bool outputs = std::any_of(changes.begin(), changes.end(), [](const SoundChange& c) {
        return c.kind == K::defaultSink || c.kind == K::sinkAdded || c.kind == K::sinkRemoved ||
               c.kind == K::sinkPort;
      });
      if (!outputs) return;
      main->post([weak] {
        if (auto self = weak.lock()) self->scheduleEvaluate();
      });
    });
  }
  return listener_->sink("@DEFAULT_SINK@");
}

// A single-shot timer that arms itself again after each check. The generation taken here goes
// stale when stopNow raises the counter, so a callback from before a stop neither checks nor
// starts a second chain after a restart.
void SpeakerReference::armWatcher() {
  std::weak_ptr<SpeakerReference> weak = weak_from_this();
  const uint64_t generation = watcherGeneration_;
  watcher_ = main_.postAfter(hearingInterval_, [weak, generation] {
    auto self = weak.lock();
    if (!self || self->watcherGeneration_ != generation) return;
    self->watcher_.reset();
    self->checkTapHearing();
    if (self->started_ && self->watcherGeneration_ == generation && !self->watcher_) self->armWatcher();
  });
}

// Each change cancels the pending evaluation, so a burst of them, as when a device is plugged in,
// leads to one evaluation half a second after the last.
void SpeakerReference::scheduleEvaluate() {
  if (scheduled_) main_.cancel(*scheduled_);
  std::weak_ptr<SpeakerReference> weak = weak_from_this();
  scheduled_ = main_.postAfter(std::chrono::milliseconds(500), [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->scheduled_.reset();
    self->evaluate();
  });
}

void SpeakerReference::setAppIsReference(bool value) {
  std::lock_guard<std::mutex> l(lock_);
  appIsReference_ = value;
}

bool SpeakerReference::isOpenSpeaker() { return isOpenSpeakerDevice(defaultSink()); }

// Must run on the main queue, like everything that touches tap_, listener_ or the timers.
void SpeakerReference::evaluate() {
  if (!started_) return;
  checkAccess();
  // checkAccess calls out through onAccessNeeded_ and can evaluate again itself, so the state is
  // read afresh.
  if (!started_) return;
  if (!allowed_) {
    tap_.reset();
    setAppIsReference(true);
    canceller_.setOn(false);
    return;
  }
  const bool open = isOpenSpeaker();
  const double now = clock_.nowSeconds();
  if (tap_ && !tap_->alive()) {
    // The server went away under the tap: it hears nothing and is made again after the usual wait.
    tap_.reset();
    tapFailedAt_ = now;
  }
  if (open && !tap_ && (!tapFailedAt_ || now - *tapFailedAt_ > kTapRetrySeconds)) {
    // Emptied before the new tap exists, since its callback may push frames at once and old ones
    // must not come ahead of them.
    tapQueue_.reset();
    std::weak_ptr<SpeakerReference> weak = weak_from_this();
    tap_ = AudioProcessTap::make(
        [weak](const float* samples, int64_t frames, double rate) {
          if (auto self = weak.lock()) self->handleTapAudio(samples, frames, rate);
        },
        tapOptions_);
    if (!tap_) tapFailedAt_ = now;
  }
  if (open && tap_) {
    setAppIsReference(false);
    canceller_.setOn(true);
    audioLog("Brevanta Guest: speaker echo on, reference = everything the computer plays");
  } else {
    // Reached with headphones as well as with a failed tap. The canceller then follows fallbackOn_
    // alone, whether or not the speaker is open.
    tap_.reset();
    setAppIsReference(true);
    canceller_.setOn(fallbackOn_);
    audioLog("Brevanta Guest: speaker echo %s (open speaker %d), reference = the host's return mix",
             fallbackOn_ ? "on" : "off", open ? 1 : 0);
  }
}

void SpeakerReference::checkAccess() {
  if (!allowed_) return;
  const SystemAudioAccess::Status s = SystemAudioAccess::status();
  using S = SystemAudioAccess::Status;
  // The output is asked for only if access is missing. With headphones no tap is wanted, so the
  // guest is not bothered.
  const bool need = (s == S::denied || s == S::notAsked) && isOpenSpeaker();
  // Only a change is logged and passed on, so the periodic check does not repeat the request.
  if (need != accessNeeded_) {
    accessNeeded_ = need;
    audioLog("Brevanta Guest: system sound access %s (status %d)", need ? "missing, asking the guest" : "ok",
             SystemAudioAccess::logNumber(s));
    if (onAccessNeeded_) onAccessNeeded_(need);
  }
  if (s == S::granted && lastAccess_ && (*lastAccess_ == S::denied || *lastAccess_ == S::notAsked)) {
    // Set before evaluate, which calls checkAccess again: with the old value still in place the
    // two would call each other without end. Clearing tapFailedAt_ below skips the 30 second wait.
    lastAccess_ = S::granted;
    audioLog("Brevanta Guest: system sound access was given, starting the tap again");
    tap_.reset();
    tapFailedAt_.reset();
    evaluate();
  }
  lastAccess_ = s;
}

// Compares the mean power of both sources since the last check. With app power 0.01, tap power
// below 0.0005 is a vote for deaf, and three such checks switch to the app's playback. Going back
// takes two checks above 0.003. The gap between the limits and the number of votes keep the
// reference from flapping.
void SpeakerReference::checkTapHearing() {
  if (!started_) return;
  writePendingReport();
  checkAccess();
  // Without a tap evaluate has already chosen the app's playback, and that choice must stand.
  if (!tap_) return;
  bool before, after;
  {
    std::lock_guard<std::mutex> l(lock_);
    const double a = appFrames_ > 0 ? appPower_ / static_cast<double>(appFrames_) : 0.0;
    const double t = tapFrames_ > 0 ? tapPower_ / static_cast<double>(tapFrames_) : 0.0;
    appPower_ = tapPower_ = 0.0;
    appFrames_ = tapFrames_ = 0;
    before = after = tapDeaf_;
    // Checks with quiet app sound neither add nor clear votes, so a pause does not interrupt a
    // count.
    if (a > kAudible) {
      if (before) {
        if (t > 0.3 * a) {
          if (++hearingVotes_ >= 2) {
            deafVotes_ = 0;
            after = false;
          }
        } else {
          hearingVotes_ = 0;
        }
      } else if (t < 0.05 * a) {
        if (++deafVotes_ >= 3) {
          hearingVotes_ = 0;
          after = true;
        }
      } else {
        deafVotes_ = 0;
      }
    }
    tapDeaf_ = after;
    appIsReference_ = after;
  }
  if (after != before) {
    audioLog(after ? "Brevanta Guest: the system tap hears nothing (sound capture not allowed?), the host's return "
                     "mix is the reference"
                   : "Brevanta Guest: the system tap hears the computer again, it is the reference");
  }
}

// Finishes what feedAppPlayback marked on the render thread. The mark is read and cleared under
// one lock, so it gives one report.
void SpeakerReference::writePendingReport() {
  bool due;
  {
    std::lock_guard<std::mutex> l(lock_);
    due = fallbackReportDue_;
    fallbackReportDue_ = false;
  }
  if (!due) return;
  const EchoStatistics s = canceller_.takeStatistics();
  audioLog("Brevanta Guest: speaker echo (host return fallback): erle %.1f dB, echo delay ~%.0f ms, mic %.0f -> "
           "%.0f dBFS, reference %.0f dBFS, underruns %d, skips %d",
           s.erleDB, s.peakDelayMs, s.micInDB, s.micOutDB, s.refDB, static_cast<int>(s.underruns),
           static_cast<int>(s.skips));
}

void SpeakerReference::handleTapAudio(const float* samples, int64_t frames, double) {
  // The tap hands out 48 kHz only (it converts with its own streaming resampler when the server cannot).
  if (frames < 1) return;
  if (static_cast<int64_t>(mono_.size()) < frames) mono_.resize(static_cast<size_t>(frames));
  float* mono = mono_.data();
  // The silent block is still counted and queued, so the tap looks alive but deaf and
  // checkTapHearing can be tried out.
  if (simulateSilentTap_) {
    std::fill(mono, mono + frames, 0.0f);
  } else {
    // Averages the interleaved pair. Equal channels keep their level, so the power compares
    // directly with the app's.
    for (int64_t i = 0; i < frames; ++i) mono[i] = 0.5f * samples[2 * i] + 0.5f * samples[2 * i + 1];
  }
  const double power = sumOfSquares(mono, frames);
  bool reportDue = false;
  const double now = clock_.nowSeconds();
  {
    std::lock_guard<std::mutex> l(lock_);
    tapPower_ += power;
    tapFrames_ += frames;
    // lastReport_ is shared with feedAppPlayback, so the two paths together report at most once
    // per period.
    if (now - lastReport_ > kReportSeconds) {
      lastReport_ = now;
      reportDue = true;
    }
  }
  tapQueue_.push(mono, nullptr, frames);
  if (reportDue) {
    const EchoStatistics s = canceller_.takeStatistics();
    audioLog("Brevanta Guest: speaker echo: erle %.1f dB, echo delay ~%.0f ms, mic %.0f -> %.0f dBFS, reference "
             "%.0f dBFS, underruns %d, skips %d",
             s.erleDB, s.peakDelayMs, s.micInDB, s.micOutDB, s.refDB, static_cast<int>(s.underruns),
             static_cast<int>(s.skips));
  }
}

void SpeakerReference::feedAppPlayback(const float* left, const float* right, int64_t n) {
  if (n < 1) return;
  // Averages the two channels, giving power per frame: 0.1 on both sides is 0.01, the same as in
  // the tap's mono mix. It is measured even while the tap is the reference, because
  // checkTapHearing needs it to judge the tap.
  const double power = (sumOfSquares(left, n) + sumOfSquares(right, n)) * 0.5;
  const double now = clock_.nowSeconds();
  bool isReference;
  {
    std::lock_guard<std::mutex> l(lock_);
    appPower_ += power;
    appFrames_ += n;
    // Copied so that the canceller is fed without holding the lock.
    isReference = appIsReference_;
    if (isReference && now - lastReport_ > kReportSeconds) {
      // Only marked here: the render thread never formats or writes a log line.
      lastReport_ = now;
      fallbackReportDue_ = true;
    }
  }
  if (isReference) canceller_.feedReferenceStereo(left, right, n);
}

void SpeakerReference::feedTapReference(int64_t frames) {
  if (frames < 1) return;
  // Grows to the largest block seen and is then reused, so steady playback does not allocate.
  if (static_cast<int64_t>(tapBlock_.size()) < frames) tapBlock_.resize(static_cast<size_t>(frames));
  // Taken whether or not the tap is the reference, so that its frames keep their places.
  tapQueue_.pull(tapBlock_.data(), nullptr, frames);
  bool tapIsReference;
  {
    std::lock_guard<std::mutex> l(lock_);
    tapIsReference = !appIsReference_;
  }
  if (tapIsReference) canceller_.feedReference(tapBlock_.data(), frames);
}

// Does nothing when not started, so repeated stops are harmless. Votes and power sums are cleared
// so that a restart judges the tap from fresh measurements.
void SpeakerReference::stopNow() {
  if (!started_) return;
  started_ = false;
  ++watcherGeneration_;
  if (watcher_) main_.cancel(*watcher_);
  watcher_.reset();
  {
    std::lock_guard<std::mutex> l(lock_);
    appPower_ = tapPower_ = 0.0;
    appFrames_ = tapFrames_ = 0;
    tapDeaf_ = false;
    deafVotes_ = hearingVotes_ = 0;
  }
  if (scheduled_) main_.cancel(*scheduled_);
  scheduled_.reset();
  listener_.reset();
  // The tap goes before its queue is emptied; the other way round, a tap still running could fill
  // the queue again.
  tap_.reset();
  tapQueue_.reset();
  setAppIsReference(true);
  canceller_.setOn(false);
}

bool SpeakerReference::appIsReference() const {
  std::lock_guard<std::mutex> l(lock_);
  return appIsReference_;
}

bool SpeakerReference::tapDeaf() const {
  std::lock_guard<std::mutex> l(lock_);
  return tapDeaf_;
}

}  // namespace brevanta
