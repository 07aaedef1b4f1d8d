/*
 * Draws 64-bit numbers from one generator, seeded at first use and guarded by a mutex.
 */
#include "platform/random.h"

#include <mutex>
#include <random>

namespace brevanta {

uint64_t randomUint64() {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard lock(mutex);
  return generator();
}

}  // namespace brevanta
