// One reading of the speed test.
#pragma once

#include <chrono>

namespace brevanta {

struct GuestSpeedTest {
  double uploadBps = 0;
  double downloadBps = 0;
  std::chrono::system_clock::time_point at;  // when the reading was stored (shown to the guest)

  bool operator==(const GuestSpeedTest&) const = default;
};

}  // namespace brevanta
