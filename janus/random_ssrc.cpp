#include "janus/random_ssrc.h"

#include <mutex>
#include <random>

namespace brevanta::janus {

uint32_t randomSsrc() {
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard lock(mutex);
  return (static_cast<uint32_t>(generator()) & 0x7ffffffeu) + 1;
}

}  // namespace brevanta::janus
