// Decides what the echo canceller hears as the far end and whether it runs. When the computer plays through
// an open speaker (not headphones, not a network sink) the reference is everything it plays, from the
// system-audio tap; otherwise, or while the tap turns out to hear nothing, it is the application's own
// playback of the host's return mix. It follows default-output changes (a new default, headphones plugged
// into the same output), checks every second that the tap hears what the application plays, tells its
// owner when system-sound access is needed, and writes an echo report every 20 seconds.
//
// `configure`, `stop` and all decisions run on the main queue; the tap delivers on its own thread into a
// queue that the microphone thread empties into the canceller, and the playback on the render thread; those
// threads only touch the fields under `lock`, the queue and the canceller. Nothing is
// written to a log on the render thread: its echo report is taken and written by the next hearing check.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "audio/audio_process_tap.h"
#include "audio/played_reference.h"
#include "audio/system_audio_access.h"
#include "platform/clock.h"
#include "platform/main_queue.h"
#include "platform/sound_devices.h"

namespace brevanta {

class EchoCanceller;
class SoundServer;

// The Linux reading of an open speaker: a readable default output that is neither headphones (by the
// type or the name of its active port) nor reached over the network. A device without ports counts as
// open; an unreadable default output as none.
bool isOpenSpeakerDevice(const std::optional<SoundDevice>& defaultSink);

class SpeakerReference : public std::enable_shared_from_this<SpeakerReference> {
public:
  struct Options {
    MainQueue* main = nullptr;             // null: the program's main queue
    const Clock* clock = nullptr;          // null: the system's monotonic clock
    std::optional<bool> simulateSilentTap;  // unset: the setting "simulateSilentTap", read once per process
    AudioProcessTap::Options tap;
    std::chrono::nanoseconds hearingInterval = std::chrono::seconds(1);
  };

  static std::shared_ptr<SpeakerReference> make(EchoCanceller& canceller);
  static std::shared_ptr<SpeakerReference> make(EchoCanceller& canceller, const Options& options);
  ~SpeakerReference();

  // From any thread; the work runs on the main queue.
  void configure(bool allowed, bool fallbackOn);
  void stop();
  // The stop itself, on the queue's thread, or on the main thread for an owner that goes once the main queue
  // no longer runs. No tap delivery follows its return.
  void stopNow();
  // Render thread: every block the return playback played (48 kHz).
  void feedAppPlayback(const float* left, const float* right, int64_t n);
  // Microphone thread, just before echo control takes a block of `frames`: the tap's sound that belongs
  // to that block, while the tap is the reference.
  void feedTapReference(int64_t frames);
  // Told, on the main queue, when system-sound access is or stops being needed. Set it on the main queue.
  void setOnAccessNeeded(std::function<void(bool)> onAccessNeeded) { onAccessNeeded_ = std::move(onAccessNeeded); }

  // Main queue only (tests and diagnostics).
  bool hasTap() const { return tap_ != nullptr; }
  bool started() const { return started_; }
  bool appIsReference() const;
  bool tapDeaf() const;
  const PlayedReference& tapQueue() const { return tapQueue_; }

private:
  SpeakerReference(EchoCanceller& canceller, const Options& options);

  void scheduleEvaluate();
  void evaluate();
  void checkTapHearing();
  void checkAccess();
  bool isOpenSpeaker();
  void handleTapAudio(const float* samples, int64_t frames, double rate);
  void armWatcher();
  void writePendingReport();
  void setAppIsReference(bool value);
  std::optional<SoundDevice> defaultSink();

  EchoCanceller& canceller_;
  MainQueue& main_;
  const Clock& clock_;
  const bool simulateSilentTap_;
  const AudioProcessTap::Options tapOptions_;
  const std::chrono::nanoseconds hearingInterval_;

  // Main queue only.
  std::unique_ptr<AudioProcessTap> tap_;
  bool started_ = false;
  bool allowed_ = true;
  bool fallbackOn_ = false;
  std::shared_ptr<SoundServer> listener_;  // the device-change watch
  std::optional<double> tapFailedAt_;
  std::optional<MainQueue::TaskId> scheduled_;
  std::optional<MainQueue::TaskId> watcher_;
  uint64_t watcherGeneration_ = 0;
  std::function<void(bool)> onAccessNeeded_;
  bool accessNeeded_ = false;
  // Read first by the first check on the queue: making the reference never waits on the sound server.
  std::optional<SystemAudioAccess::Status> lastAccess_;

  // Tap thread only.
  std::vector<float> mono_;
  // The tap's sound, paced by the microphone: the tap delivers in bursts of its own.
  PlayedReference tapQueue_;
  std::vector<float> tapBlock_;  // microphone thread only

  mutable std::mutex lock_;
  bool appIsReference_ = true;
  double lastReport_ = 0.0;
  double appPower_ = 0.0;
  int64_t appFrames_ = 0;
  double tapPower_ = 0.0;
  int64_t tapFrames_ = 0;
  bool tapDeaf_ = false;
  int64_t deafVotes_ = 0;
  int64_t hearingVotes_ = 0;
  bool fallbackReportDue_ = false;  // set by the render thread, written by the hearing check
};

}  // namespace brevanta
