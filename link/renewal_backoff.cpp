/*
 * Computes a capped exponential wait.
 */
#include "link/renewal_backoff.h"

#include <algorithm>

namespace brevanta {

std::chrono::nanoseconds renewalDelay(int attempt, std::chrono::nanoseconds first, std::chrono::nanoseconds longest) {
  auto delay = first;
  // Stops at the first value to reach `longest`: 1, 2, 4, 8, 16 s, cut to 10 s.
  for (int i = 1; i < attempt && delay < longest; ++i) delay *= 2;
  return std::min(delay, longest);
}

}  // namespace brevanta
