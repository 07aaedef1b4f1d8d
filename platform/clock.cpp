/*
 * Holds the process-wide steady clock, built when system() first runs.
 */
#include "platform/clock.h"

namespace brevanta {

Clock& Clock::system() {
  static SteadyClock clock;
  return clock;
}

}  // namespace brevanta
