/*
 * Turns each loss into a wait: none, a flat pause, or a doubling one counted by `losses_`, which
 * the flat pauses leave untouched.
 */
#include "link/rejoin_pause.h"

#include "link/renewal_backoff.h"

namespace brevanta {

std::chrono::nanoseconds RejoinPause::after(LinkLoss loss, int64_t nowNanos) {
  switch (loss) {
    case LinkLoss::carriedMedia:
      reset();
      return std::chrono::nanoseconds(0);
    case LinkLoss::noMedia:
      // The gateway is up again: a later outage gets its quick tries anew.
      unreachableSince_.reset();
      return growing();
    case LinkLoss::unreachable:
      if (!unreachableSince_) unreachableSince_ = nowNanos;
      // By the default rules, an outage first seen at 60.2 s still gets the flat pause at 120.1 s,
      // but growing waits from 120.3 s.
      if (nowNanos - *unreachableSince_ < rules_.unreachableFor.count()) return rules_.unreachablePause;
      return growing();
  }
  return growing();
}

void RejoinPause::reset() {
  losses_ = 0;
  unreachableSince_.reset();
}

std::chrono::nanoseconds RejoinPause::growing() {
  if (losses_ < 64) ++losses_;
  return renewalDelay(losses_, std::chrono::seconds(1), rules_.longest);
}

}  // namespace brevanta
