// The guest's audio engine: captures the chosen microphone (through the microphone path), plays the
// host's return mix, owns echo control and the speaker reference, and keeps itself running: a 1 s
// watchdog restarts a microphone that stopped delivering, device and default changes restart or rebuild
// the engine, and a microphone switch rebuilds it.
//
// On the sound server the "engine" is a set of streams on their own connections (the render thread
// plays the return ring; the input loop records the microphone), plus, with voice processing, our copy
// of module-echo-cancel (the server's WebRTC canceller, analog gain control off): we play into its sink
// and record from its source, so the server keeps the two aligned. A separately chosen microphone is
// recorded on its own connection and the engine only plays.
//
// Threads: construction, `stop`, `selectMic`, the watchdog and the configuration handling run on the
// main queue, which alone touches the watchdog's fields; set-up, starts, recoveries, rebuilds and
// teardowns run on the serial control queue, which alone touches the streams and the module; the
// microphone path runs on the delivering loop, which never holds the engine (it could otherwise be the last
// owner, and the teardown cannot run there); the callbacks are copied under `callbackLock` and called
// outside it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/echo_canceller.h"
#include "audio/mic_input.h"
#include "audio/mic_path.h"
#include "audio/played_reference.h"
#include "audio/speaker_reference.h"
#include "platform/queue_thread.h"
#include "platform/clock.h"
#include "platform/main_queue.h"
#include "platform/serial_queue.h"

namespace brevanta {

class ReturnPlayback;
class Settings;
class SoundServer;
struct SoundChange;

class GuestAudio : public std::enable_shared_from_this<GuestAudio> {
public:
  // Interleaved stereo 48 kHz float; the pointer is valid only during the call.
  using OnMic = std::function<void(const float* samples, int64_t frames)>;

  struct Options {
    MainQueue* main = nullptr;     // null: the program's main queue
    const Clock* clock = nullptr;  // null: the system's monotonic clock
    Settings* settings = nullptr;  // null: the program's settings
    // Microphone access; null: granted (a Linux desktop has no prompt; a device refused for lack of
    // rights fails to open instead).
    std::function<bool()> permitted;
    EchoCanceller::Options echo;
    SpeakerReference::Options reference;  // its main queue and clock are this engine's
    // The speaker reference's work (sound-server queries every second, a new tap on an output change)
    // runs on a queue thread of its own instead of the main queue, which the window's thread drives.
    bool referenceOnOwnThread = false;
    std::chrono::milliseconds serverTimeout{3000};
    std::chrono::nanoseconds watchdogInterval = std::chrono::seconds(1);
    // A platform that refuses to start the engine (tests): asked at every start of the system input with
    // whether voice processing is on; a non-empty answer fails that start with it as the error.
    std::function<std::string(bool voiceProcessing)> refuseStart;
  };

  static std::shared_ptr<GuestAudio> make();
  static std::shared_ptr<GuestAudio> make(const Options& options);
  // Its owner stops it first. Dropping it completes that stop at once (the speaker reference's tap, the
  // streams, the module), for an owner that goes after the main queue has ended, as at quit.
  ~GuestAudio();
  GuestAudio(const GuestAudio&) = delete;
  GuestAudio& operator=(const GuestAudio&) = delete;

  // Sets up and starts the engine; `done` gets true on the main queue when it runs. A start or stop that
  // follows makes this one stale: it then answers false without touching `failure`.
  void start(OnMic onMic, std::function<void(bool)> done);
  // Stops everything and empties the return ring; never fails. Main queue.
  void stop();
  // The link's receive thread: one block of the return mix (interleaved stereo 48 kHz).
  void playReturnAudio(const float* samples, int64_t frames);

  // The system-default entry first ("mic.default"), then every source a guest can record from.
  static std::vector<MicInput> listMics();
  // Stores the choice ("" = the system default); while running, rebuilds the engine. Main queue.
  void selectMic(const std::string& id);

  void setMicMuted(bool muted) { micMuted_.store(muted, std::memory_order_relaxed); }
  bool micMuted() const { return micMuted_.load(std::memory_order_relaxed); }
  void setOutputMuted(bool muted);
  bool outputMuted() const;
  // Reports, on the main queue.
  void setOnLevel(std::function<void(float)> onLevel);
  void setOnSilence(std::function<void(bool)> onSilence);
  void setOnSystemAudioNeeded(std::function<void(bool)> onSystemAudioNeeded);
  // The last failure; a success never clears it.
  std::string failure() const;

  EchoCanceller& echo() { return *echo_; }
  const std::shared_ptr<SpeakerReference>& reference() const { return reference_; }
  // True while the engine is meant to run (a start was accepted and no stop followed).
  bool running() const;

  // A look at the engine, taken on the control queue (tests and diagnostics).
  struct EngineState {
    bool streamsRunning = false;
    bool voiceProcessing = false;
    bool separateMic = false;
    std::string input;   // the device recorded ("" = the server's default source)
    std::string output;  // the device played into ("" = the server's default sink)
    std::string sourceMaster, sinkMaster;  // module-echo-cancel's masters while it is loaded
    int64_t tapCalls = 0;
  };
  EngineState engineState();
  int64_t recoveries() const { return recoveriesSeen_.load(); }
  const PlayedReference& playedReference() const { return played_; }
  SerialQueue& controlQueue() { return control_; }

  struct Engine;

private:
  explicit GuestAudio(const Options& options);

  void setFailure(std::string text);
  uint64_t raiseOperation();
  bool operationIs(uint64_t token);

  // Control queue.
  bool permitted();
  bool setUpEngine();
  bool startEngine();
  bool startOutputOnly();
  bool openMicSession();
  bool rebuildEngine();
  void teardownEngine();
  void stopStreams();
  void recoverMicrophone(int64_t n);
  void restartWithoutVoiceProcessing();
  void restartForConfiguration();
  bool turnVoiceProcessingOff();
  bool loadEchoCancel(std::string* error);
  void unloadStaleEchoCancel();
  bool ensureControl();
  bool ensurePlayback(std::string* error);
  bool openCapture(std::string* error);
  void updateWatched();
  bool mastersStale();
  std::string defaultOutputDescription();
  void freshEngine();

  // Main queue.
  void installObservers();
  void startWatchdog();
  void armWatchdog(uint64_t generation);
  void watchdogTick();
  void configurationChanged(uint64_t engineId);
  void postLevel(float dBFS);
  void postSilence(bool silent);
  template <class T>
  void postReport(std::function<void(T)> GuestAudio::*slot, T value);

  // Any thread.
  void handleMicBuffer(const float* in, int64_t frames, int channels, double rate);
  void feedPlayedReference(int64_t frames);
  std::shared_ptr<const OnMic> onMic() const;
  void setOnMic(std::shared_ptr<const OnMic> onMic, uint64_t token);
  void watchChanges(const std::vector<SoundChange>& changes);

  const Options options_;
  MainQueue& main_;
  const Clock& clock_;
  Settings& settings_;

  mutable std::mutex failureLock_;
  std::string failure_;

  std::mutex operationLock_;
  uint64_t operation_ = 0;

  mutable std::mutex callbackLock_;
  std::shared_ptr<const OnMic> onMic_;
  uint64_t onMicToken_ = 0;  // the start that set it
  std::function<void(float)> onLevel_;
  std::function<void(bool)> onSilence_;
  std::function<void(bool)> onSystemAudioNeeded_;

  std::atomic<bool> micMuted_{false};
  std::atomic<bool> voiceProcessing_{false};
  std::atomic<bool> separateMic_{false};
  std::atomic<bool> streamsRunning_{false};
  std::atomic<uint64_t> engineId_{1};
  std::atomic<int64_t> recoveriesSeen_{0};

  std::unique_ptr<EchoCanceller> echo_;
  std::shared_ptr<SpeakerReference> reference_;
  std::shared_ptr<ReturnPlayback> playback_;
  std::unique_ptr<MicPath> micPath_;
  // What the render thread played, handed to the speaker reference on the microphone's pace.
  PlayedReference played_;
  std::vector<float> playedLeft_, playedRight_;  // delivering thread only
  MainQueue* referenceQueue_ = nullptr;  // the speaker reference's queue

  // Main queue only.
  uint64_t watchdogGeneration_ = 0;
  bool watchdogOn_ = false;
  int64_t stalledTicks_ = 0;
  int64_t recoveries_ = 0;
  int64_t lastTapCalls_ = 0;
  bool recovering_ = false;
  bool observing_ = false;
  std::vector<double> configChanges_;

  // The devices whose removal concerns the running engine; written on the control queue, read by the
  // change watch.
  std::mutex watchLock_;
  std::vector<std::string> watched_;

  // Control queue only.
  std::unique_ptr<Engine> engine_;
  std::shared_ptr<SoundServer> controlServer_;
  int64_t echoRetries_ = 0;

  // Last: its thread ends first when the engine object goes, and no queued work outlives the fields.
  SerialQueue control_{"brevanta.guest.audio.control"};
  // Last, so it is stopped (and the reference's work with it) before the members that work uses.
  std::unique_ptr<QueueThread> referenceThread_;
};

}  // namespace brevanta
