// The far-end reference ring of the own echo filter: writers append what the speakers play, the
// filter reads it back one block at a time, primed two blocks behind the writer.
#pragma once

#include <cstdint>
#include <vector>

namespace brevanta {

// Not locked itself: every member is used under the echo canceller's `refLock`.
struct ReferenceRing {
  static constexpr int64_t kSize = 32768;
  static constexpr int64_t kBlock = 256;

  std::vector<float> ring = std::vector<float>(kSize, 0.0f);
  int64_t refWrite = 0;  // samples written since construction, never wrapped
  int64_t refRead = 0;   // samples read since construction, never wrapped
  bool refPrimed = false;
  int64_t underruns = 0;
  int64_t skips = 0;

  // Appends n samples; never waits for the reader and may overrun what it has not read.
  void write(const float* x, int64_t n);
  // Fills 256 samples: zeros until primed (and on an underrun, which unprimes), otherwise the next
  // block, after jumping forward when the reader has fallen too far behind.
  void readBlock(float* block);
  // Forgets everything unread: the next read primes again.
  void skipUnread();
};

}  // namespace brevanta
