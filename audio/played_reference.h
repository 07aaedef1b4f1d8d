// The application's own playback as the echo reference, paced by the microphone. The render thread plays
// ahead of the loudspeaker in bursts (whenever the server asks for more); handing those bursts to echo
// control as they come would make the reference jump against the microphone by up to a burst. Here the
// render thread only queues what it played, and the microphone thread takes exactly as many frames as
// it hands to echo control, just before it does: reference and microphone arrive interleaved, on the
// microphone's clock, with a lag that stays within the queue's bounds.
//
// The queue starts (and restarts after running dry) only once it holds `kPrime` frames, so a burst that
// arrives late does not starve it at once; it never holds more than `kCap` frames (the oldest go), so a
// playback clock faster than the microphone's, or a microphone that stopped, cannot stretch the lag.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace brevanta {

class PlayedReference {
public:
  static constexpr int64_t kPrime = 1920;  // 40 ms
  static constexpr int64_t kCap = 9600;    // 200 ms

  PlayedReference();

  // Render thread: n frames just played (left and right).
  void push(const float* left, const float* right, int64_t n);
  // Microphone thread: n frames into left and right (zeros where the queue has nothing to give).
  // Returns the frames taken from the queue.
  int64_t pull(float* left, float* right, int64_t n);
  // The engine stopped or was rebuilt: empty and unprimed.
  void reset();

  int64_t queued() const;
  int64_t dropped() const;
  // Times the queue ran dry while primed (the far end then has a gap against the microphone).
  int64_t dryRuns() const;

private:
  mutable std::mutex m_;
  std::vector<float> left_, right_;  // rings of kCap frames
  int64_t read_ = 0;
  int64_t size_ = 0;
  bool primed_ = false;
  int64_t dropped_ = 0;
  int64_t dryRuns_ = 0;
};

}  // namespace brevanta
