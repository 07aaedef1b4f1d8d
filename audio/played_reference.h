// A far-end reference (the application's own playback, or the system tap) paced by the microphone. The
// producer hands over sound in bursts (the render thread whenever the server asks for more, the tap
// whenever the server sends); handing those bursts to echo control as they come would make the reference
// jump against the microphone by up to a burst. Here the producer only queues, and the microphone thread
// takes exactly as many frames as it hands to echo control, just before it does: reference and
// microphone arrive interleaved, on the microphone's clock.
//
// Both sides are streams of the sound server, whose frames keep their places on its clock: a record
// stream's frames are the ones captured one after the other, and the playback stream plays each frame at
// its place even after an underrun (see ReturnPlayback). So every frame has a fixed place against the
// microphone, set once, `prime` frames deep: the microphone takes frame by frame from there on, whether
// the producer keeps up or not. What has not come when its place is taken counts as silence, and comes
// too late to be used; a producer that was held up delivers its backlog, and the rest lines up again
// however the backlog arrives; so does a microphone that was held up, for up to a second. Only a producer
// that stays behind for `kBehindLimit` (its clock is slower than the microphone's), or more than `kCap`
// ahead for `kAheadLimit` (a faster clock), is set `prime` frames deep again. The places are set once the
// microphone has run for `settle` frames, so that its start-up burst does not eat the depth.
//
// The producer's clock is the far end's (the speakers'), the microphone's its own, and the two differ by
// up to a few hundred ppm: what the difference leaves is a queue whose depth keeps growing or shrinking at
// exactly that rate, while each pull hands on as many frames as the microphone took, in step with it. So
// the depth is where the difference is followed: once it shows, the microphone takes the producer's frames
// at that rate (between whole frames where it falls), and the depth and the echo path behind it hold still.
// The depth is read as each delivery lands, against where the microphone is by then (its last pull plus
// the time since): whatever the size of the bursts, a delivery is the producer's clock at that moment,
// where the depth seen by the microphone's pulls only changes a whole burst at a time.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "audio/drift_tracker.h"
#include "platform/clock.h"

namespace brevanta {

class PlayedReference {
public:
  static constexpr int64_t kPrime = 1920;         // 40 ms
  static constexpr int64_t kCap = 9600;           // 200 ms
  static constexpr int64_t kBehindLimit = 24000;  // 500 ms of microphone frames
  static constexpr int64_t kAheadLimit = 240000;  // 5 s of microphone frames
  static constexpr int64_t kSettle = 24000;       // 500 ms
  static constexpr int64_t kRing = 48000;         // 1 s
  static constexpr int64_t kRate = 48000;         // frames a second on both sides

  // One channel (the tap, already mixed down) or two (the application's playback). `clock` (null: the
  // system's) times the deliveries against the microphone's pulls.
  explicit PlayedReference(int channels = 2, int64_t prime = kPrime, int64_t settle = kSettle,
                           const Clock* clock = nullptr);

  // Producer: n frames just played (left and right; `right` is ignored with one channel).
  void push(const float* left, const float* right, int64_t n);
  // Microphone thread: n frames into left and right (zeros where the queue has nothing to give; `right`
  // may be null with one channel). Returns the frames taken from the queue.
  int64_t pull(float* left, float* right, int64_t n);
  // The engine stopped or was rebuilt: empty, and the places are set anew.
  void reset();

  int64_t queued() const;
  // Frames never handed on once the places were set: come after their place was taken, or skipped.
  int64_t dropped() const;
  // Times the microphone reached a frame that had not come yet.
  int64_t dryRuns() const;
  // Producer frames taken per microphone frame (1 until a clock difference shows).
  double rate() const;

private:
  // Under m_: n frames at `rate` producer frames per microphone frame; returns those that had come.
  int64_t readAtRate(float* left, float* right, int64_t n, double rate);

  const int channels_;
  const int64_t prime_;
  const int64_t settle_;
  mutable std::mutex m_;
  std::vector<float> left_, right_;  // rings of kRing frames, indexed by place
  int64_t written_ = 0;  // places pushed since the reset
  int64_t read_ = 0;     // the next place the microphone takes
  bool placed_ = false;
  int64_t settled_ = 0;  // microphone frames since the reset, up to `settle_`
  int64_t behind_ = 0;   // microphone frames since the queue last had depth, once it fell short
  int64_t ahead_ = 0;    // microphone frames since the producer was last less than kCap ahead
  int64_t dropped_ = 0;
  int64_t dryRuns_ = 0;
  double readFrac_ = 0.0;  // how far past `read_` the microphone's next frame falls
  int64_t sinceStep_ = 0;  // microphone frames towards the next observation of the depth
  int64_t micFrames_ = 0;  // microphone frames since the tracking started, plus the producer's then
  bool tracking_ = false;
  const Clock& clock_;
  int64_t lastPullNanos_ = 0;
  double pushAhead_ = 0.0;  // the depth when the last delivery landed, against where the microphone was
  bool pushed_ = false;     // since the tracking started
  DriftTracker drift_;
};

}  // namespace brevanta
