// The far-end reference ring of the own echo filter: writers append what the speakers play, the
// filter reads it back one block at a time, a fixed distance behind the writer.
//
// The filter has learned the echo at one alignment of reference and microphone, so the reader keeps
// that alignment: it reads at the microphone's pace whether or not the reference has arrived (what
// is missing reads as silence), sits deeper behind the writer once the reference turns out to arrive
// in bursts, and follows a far-end clock that runs slightly fast or slow by reading at a fractional
// rate instead of jumping.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/drift_tracker.h"

namespace brevanta {

// Not locked itself: every member is used under the echo canceller's `refLock`.
struct ReferenceRing {
  static constexpr int64_t kSize = 32768;
  static constexpr int64_t kBlock = DriftTracker::kStep;  // one drift observation per block read
  static constexpr int64_t kPrimeLag = 512;      // first distance behind the writer
  static constexpr int64_t kMaxLag = 4096;       // deepest distance bursts may push it to
  static constexpr int64_t kStallAhead = 4800;   // 100 ms ahead of the writer: the far end stopped

  std::vector<float> ring = std::vector<float>(kSize, 0.0f);
  int64_t refWrite = 0;  // samples written since construction, never wrapped
  int64_t refRead = 0;   // whole samples read since construction, never wrapped
  bool refPrimed = false;
  int64_t underruns = 0;  // stretches in which the reader found the reference missing
  int64_t skips = 0;

  // Appends n samples, non-finite ones as silence; never waits for the reader and may overrun what it
  // has not read.
  void write(const float* x, int64_t n);
  // Fills 256 samples: zeros until primed, otherwise the next block at the reader's rate.
  void readBlock(float* block);
  // Forgets everything unread: the next read primes again (as deep as bursts have taught it).
  void skipUnread();

  // Inspection.
  int64_t lagTarget() const { return lagTarget_; }
  double rate() const { return rate_; }
  double readPosition() const { return static_cast<double>(refRead) + readFrac_; }

private:
  void prime();
  void restartDriftTracking();
  // Deepens the reader after a stretch of missing reference ended with the reference arriving late.
  void deepen();

  double readFrac_ = 0.0;  // fractional part of the read position
  double rate_ = 1.0;      // samples read per microphone sample
  int64_t lagTarget_ = kPrimeLag;
  bool starving_ = false;
  int64_t worstMissing_ = 0;

  // The far end's clock against the microphone's, from how fast the writer pulls away from a reader that
  // would read at exactly the microphone's rate, starting where the reader was when the tracking (re)started.
  DriftTracker drift_;
  int64_t driftReads_ = 0;  // reads since the tracking (re)started
  double nominalStart_ = 0.0;
};

}  // namespace brevanta
