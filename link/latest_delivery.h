// Hands the newest value of something to its consumer outside every lock, one deliverer at a time: a value
// taken while another thread delivers is picked up by that thread's next round, so the consumer always ends
// on the newest value and an older one never overtakes it.
#pragma once

#include <mutex>
#include <optional>

namespace brevanta {

class LatestDelivery {
public:
  // `next` runs under the owner's `m` and returns the value to hand over (noting it as handed over), or none
  // when the consumer is up to date; `deliver` runs outside `m`. A call made while another thread delivers
  // returns at once.
  template <typename Next, typename Deliver>
  void run(std::mutex& m, Next&& next, Deliver&& deliver) {
    {
      std::lock_guard lock(m);
      if (busy_) return;
      busy_ = true;
    }
    for (;;) {
      decltype(next()) value;
      {
        std::lock_guard lock(m);
        value = next();
        if (!value) {
          busy_ = false;
          return;
        }
      }
      deliver(*value);
    }
  }

private:
  bool busy_ = false;  // guarded by the owner's mutex
};

}  // namespace brevanta
