// A far-end reference (the application's own playback, or the system tap) paced by the microphone. The
// producer hands over sound in bursts (the render thread whenever the server asks for more, the tap
// whenever the server sends); handing those bursts to echo control as they come would make the reference
// jump against the microphone by up to a burst. Here the producer only queues, and the microphone thread
// takes exactly as many frames as it hands to echo control, just before it does: reference and
// microphone arrive interleaved, on the microphone's clock.
//
// The queue starts (and restarts after running dry) only once it holds `prime` frames, so a burst that
// arrives late does not starve it at once. A producer that ran dry because it was held up delivers its
// backlog at once when it resumes: the frames whose places the microphone passed meanwhile are dropped,
// so that the rest keep their places against the microphone (echo control would otherwise have to find
// the echo anew). One that ran dry because its clock is slower refills only at its pace, and keeps every
// frame. The queue never holds more than `kCap` frames (the oldest go), so a producer whose clock runs
// faster than the microphone's, or a microphone that stopped, cannot stretch the lag.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace brevanta {

class PlayedReference {
public:
  static constexpr int64_t kPrime = 1920;  // 40 ms
  static constexpr int64_t kCap = 9600;    // 200 ms

  // One channel (the tap, already mixed down) or two (the application's playback).
  explicit PlayedReference(int channels = 2, int64_t prime = kPrime);

  // Producer: n frames just played (left and right; `right` is ignored with one channel).
  void push(const float* left, const float* right, int64_t n);
  // Microphone thread: n frames into left and right (zeros where the queue has nothing to give; `right`
  // may be null with one channel). Returns the frames taken from the queue.
  int64_t pull(float* left, float* right, int64_t n);
  // The engine stopped or was rebuilt: empty and unprimed.
  void reset();

  int64_t queued() const;
  int64_t dropped() const;
  // Times the queue ran dry while primed (the far end then has a gap against the microphone).
  int64_t dryRuns() const;

private:
  const int channels_;
  const int64_t prime_;
  mutable std::mutex m_;
  std::vector<float> left_, right_;  // rings of kCap frames
  int64_t read_ = 0;
  int64_t size_ = 0;
  bool primed_ = false;
  int64_t owed_ = 0;  // frames the microphone got as silence since the queue ran dry
  int64_t dropped_ = 0;
  int64_t dryRuns_ = 0;
};

}  // namespace brevanta
