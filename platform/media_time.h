// A media time as value / timescale seconds, and its conversion to the 90 kHz RTP clock.
#pragma once

#include <cstdint>

namespace brevanta {

struct MediaTime {
  int64_t value = 0;
  int32_t timescale = 0;  // 0 = invalid

  bool valid() const { return timescale > 0; }
  static MediaTime seconds(double s, int32_t timescale = 1'000'000);
};

// The time in 90 kHz units, rounded half away from zero, taken modulo 2^32 (RTP timestamps wrap).
uint32_t timestamp90k(MediaTime t);

}  // namespace brevanta
