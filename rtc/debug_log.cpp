/*
 * Reads the environment switch once, then writes lines to stderr under a mutex.
 */
#include "rtc/debug_log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace brevanta::rtc {

bool debugEnabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("BREVANTA_RTC_DEBUG");
    return v && *v && std::string_view(v) != "0";
  }();
  return enabled;
}

void debugLog(std::string_view line) {
  if (!debugEnabled()) return;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  // The explicit length is needed because a string_view need not end in a null.
  std::fprintf(stderr, "rtc: %.*s\n", static_cast<int>(line.size()), line.data());
}

}  // namespace brevanta::rtc
