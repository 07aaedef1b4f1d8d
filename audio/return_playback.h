// Return-audio playback: the jitter buffer between the network-timed writer of the host's return mix and
// the sound server's render callback. A ring of one second, a start-up priming of 80 ms, a trim back to
// 80 ms past 250 ms, a gentle catch-up up to 2 % fast, short fades wherever sound starts or stops, muting,
// a report every 5 s, and every played block handed on to the speaker reference.
//
// The render path never blocks on anything but `ringLock`, which the writer holds only for ring
// arithmetic and copies: no log call, file write, allocation or server call happens under it or on the
// render thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace brevanta {

class SoundServer;
class SoundStream;

class ReturnPlayback : public std::enable_shared_from_this<ReturnPlayback> {
public:
  static constexpr int64_t kRingSamples = 96000;  // one second of interleaved stereo at 48 kHz
  static constexpr int64_t kTarget = 7680;        // 80 ms
  static constexpr int64_t kTrimAbove = 24000;    // 250 ms
  static constexpr int64_t kCatchUpAbove = 3840;  // 40 ms above the target
  static constexpr int64_t kFade = 64;
  static constexpr int64_t kMaxBlock = 4096;      // frames rendered per pass of an interleaved stream

  // Called on the render thread with every played block (silence and fades included).
  using Played = std::function<void(const float* left, const float* right, int64_t frames)>;

  explicit ReturnPlayback(const Clock& clock = Clock::system());

  // n frames of interleaved stereo float; on the link's receive thread.
  void playReturnAudio(const float* x, int64_t n);
  // The render block: n frames into the first two of `count` buffers (left, right); always 0.
  int renderReturnAudio(int64_t n, float* const* buffers, int count);
  // The same into one interleaved stereo buffer, as the sound server's stream asks for it.
  void renderInterleaved(float* out, int64_t frames, int channels);

  // The speakers switched off: silence, and the ring drains as fast as it would play.
  void setOutputMuted(bool muted) { outputMuted_.store(muted, std::memory_order_relaxed); }
  bool outputMuted() const { return outputMuted_.load(std::memory_order_relaxed); }
  // Set before the render thread starts, or while it is stopped.
  void setPlayed(Played played);
  // The engine stopped: the ring is empty and unprimed (its samples stay).
  void reset();

  // Plays the ring into `device` ("" = the default sink) on `server`'s loop, which becomes the render
  // thread. The stream holds the playback weakly and plays silence once it is gone.
  static std::unique_ptr<SoundStream> attachPlayback(const std::shared_ptr<ReturnPlayback>& playback,
                                                     std::shared_ptr<SoundServer> server, const std::string& device,
                                                     std::string* error = nullptr);

  // A look at the ring's bookkeeping, for tests and reports.
  struct State {
    int64_t readAt, filled, underruns, caughtUp, trims, playedFrames;
    bool primed, blendPending;
    double readFraction;
  };
  State state() const;

private:
  const Clock& clock_;
  std::atomic<bool> outputMuted_{false};

  mutable std::mutex ringLock_;
  std::vector<float> ring_ = std::vector<float>(kRingSamples, 0.0f);
  int64_t readAt_ = 0;
  int64_t filled_ = 0;
  bool primed_ = false;
  int64_t underruns_ = 0;
  int64_t caughtUp_ = 0;
  int64_t trims_ = 0;
  int64_t playedFrames_ = 0;
  double lastReport_;
  double readFraction_ = 0.0;
  bool blendPending_ = false;
  std::shared_ptr<const Played> played_;

  // Render thread only.
  float lastLeft_ = 0.0f;
  float lastRight_ = 0.0f;
  std::vector<float> planar_ = std::vector<float>(2 * kMaxBlock, 0.0f);
};

}  // namespace brevanta
