/*
 * Rounds seconds to whole timescale units, and converts times to 90 kHz ticks in 128-bit integers
 * because a 64-bit value times 90000 could overflow.
 */
#include "platform/media_time.h"

#include <cmath>

namespace brevanta {

MediaTime MediaTime::seconds(double s, int32_t timescale) {
  return MediaTime{static_cast<int64_t>(std::llround(s * timescale)), timescale};
}

uint32_t timestamp90k(MediaTime t) {
  if (!t.valid()) return 0;
  const __int128 scaled = static_cast<__int128>(t.value) * 90000;
  const __int128 magnitude = scaled < 0 ? -scaled : scaled;
  __int128 ticks = magnitude / t.timescale;
  // For 1/180000 the remainder 90000 doubles to 180000, so 0 becomes 1.
  if (2 * (magnitude % t.timescale) >= t.timescale) ++ticks;
  if (scaled < 0) ticks = -ticks;
  // Two's-complement truncation is the wrap modulo 2^32, negative times included.
  return static_cast<uint32_t>(static_cast<uint64_t>(ticks & 0xFFFFFFFF));
}

}  // namespace brevanta
