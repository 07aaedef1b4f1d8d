// The microphone path's per-buffer work: whatever the microphone delivers (any channel count, any rate,
// interleaved float) becomes 48 kHz mono, cleaned by echo control, metered, and handed on as interleaved
// stereo. Along the way it picks a live channel (a scan window of 2 s), notices a microphone that
// delivers only silence, and reports the level at most every 0.1 s.
//
// `handleMicBuffer` runs on the delivering thread (the capture loop or the separate microphone's loop);
// only one source delivers at a time. The resets come from the main thread and the control queue: the
// scan, level and silence state sit under `lock`, which nothing holds while waiting on anything else (its
// log lines are written after it is released).
// `tapCalls` is a plain atomic counter that the watchdog reads.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace brevanta {

class EchoCanceller;
class StreamResampler;

class MicPath {
public:
  static constexpr int kScanChannels = 16;
  static constexpr double kScanWindowSeconds = 2.0;
  static constexpr double kLevelSeconds = 0.1;
  static constexpr float kAudiblePeak = 1e-5f;

  struct Reports {
    // Posted by the owner to the main queue; called on the delivering thread.
    std::function<void(float dBFS)> level;
    std::function<void(bool silent)> silence;
    // The microphone is silent on every channel while voice processing is on: asked at most once
    // between two `resetForStop`s.
    std::function<void()> restartWithoutVoiceProcessing;
    // Called with the frame count of each 48 kHz block just before echo control takes it, on the
    // delivering thread: the far end that belongs to this block is handed over here.
    std::function<void(int64_t frames)> beforeEcho;
  };
  using Deliver = std::function<void(const float* stereo, int64_t frames)>;

  // `echo` may be null (no echo control, for tests of the path alone).
  MicPath(EchoCanceller* echo, const Clock& clock, Reports reports);
  ~MicPath();
  MicPath(const MicPath&) = delete;
  MicPath& operator=(const MicPath&) = delete;

  // One buffer of `frames` interleaved frames of `channels` channels at `rate`. `deliver` null: counted
  // and dropped (the engine is not meant to run). Returns the frames handed on (0 when dropped).
  int64_t handleMicBuffer(const float* in, int64_t frames, int channels, double rate, bool voiceProcessing,
                          bool muted, const Deliver* deliver);

  int64_t tapCalls() const { return tapCalls_.load(std::memory_order_acquire); }
  void resetTapCalls() { tapCalls_.store(0, std::memory_order_release); }

  // `stop`: channel 0, silence not reported, the restart without voice processing may be asked again.
  void resetForStop();
  // A microphone switch: a fresh scan window on channel 0 and a fresh buffer count.
  void resetForSwitch();
  // The restart without voice processing starts over on channel 0.
  void resetChannel();

  int micChannel() const;
  bool silentReported() const;

  // The level in dBFS of an RMS value: -90 at or below 3e-5 (and for nothing at all).
  static float levelDBFS(float rms);

private:
  void scanMicChannels(const float* in, int64_t frames, int channels, bool voiceProcessing);
  // The dBFS value to report when one is due.
  std::optional<float> reportLevel(const float* x, int64_t n, bool muted);

  EchoCanceller* echo_;
  const Clock& clock_;
  const Reports reports_;
  std::atomic<int64_t> tapCalls_{0};

  mutable std::mutex lock_;
  std::array<float, kScanChannels> windowPeaks_{};
  double windowStart_;
  int micChannel_ = 0;
  bool silentReported_ = false;
  bool triedWithoutVoiceProcessing_ = false;
  double levelAt_;
  float levelSum_ = 0.0f;
  float levelCount_ = 0.0f;
  std::optional<bool> pendingSilence_;
  bool pendingRestart_ = false;
  // The scan's log lines, written once the lock is released.
  std::vector<std::string> pendingLines_;

  // Delivering thread only.
  std::unique_ptr<StreamResampler> converter_;
  double converterRate_ = 0.0;
  std::vector<float> mono_;
  std::vector<float> converted_;
  std::vector<float> stereo_;
};

}  // namespace brevanta
