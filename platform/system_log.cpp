#include "platform/system_log.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace brevanta {

namespace {

std::mutex& observerLock() {
  static std::mutex m;
  return m;
}

std::function<void(const std::string&)>& observer() {
  static std::function<void(const std::string&)> f;
  return f;
}

}  // namespace

void setSystemLogObserver(std::function<void(const std::string&)> f) {
  std::lock_guard<std::mutex> l(observerLock());
  observer() = std::move(f);
}

void systemLog(std::string_view line) {
  static std::once_flag once;
  static bool toTerminal = false;
  std::call_once(once, [] {
    openlog("brevanta-guest", LOG_PID | LOG_NDELAY, LOG_USER);
    toTerminal = isatty(STDERR_FILENO) == 1;
  });
  std::string text(line);
  std::function<void(const std::string&)> watch;
  {
    std::lock_guard<std::mutex> l(observerLock());
    watch = observer();
  }
  if (watch) watch(text);
  syslog(LOG_INFO, "%s", text.c_str());
  if (toTerminal) {
    text.push_back('\n');
    fwrite(text.data(), 1, text.size(), stderr);
  }
}

}  // namespace brevanta
