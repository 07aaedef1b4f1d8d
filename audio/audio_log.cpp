/*
 * Formats log lines, shows each to an optional observer on the caller's thread, then hands it to
 * the log queue for writing. The observer is shared between threads behind one mutex; both are
 * function-local statics, so they exist from their first use.
 */
#include "audio/audio_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/caches_line.h"
#include "platform/log_queue.h"
#include "platform/system_log.h"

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

void audioLogLine(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::function<void(const std::string&)> watch;
  {
    // Copied under the lock but called outside it, so an observer may call setAudioLogObserver()
    // without deadlocking on the mutex.
    std::lock_guard<std::mutex> l(observerLock());
    watch = observer();
  }
  if (watch) watch(line);
  logQueue().async([line = std::move(line)] {
    systemLog(line);
    appendCachesLine(kAudioLogFile, line, kAudioLogMaxBytes);
  });
}

namespace {

std::string formatLine(const char* format, va_list args) {
  char buffer[1024];
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  if (n < 0) return {};
  // vsnprintf returns the length the whole text needs, not what fitted: 2,000 is cut to the 1,023
  // characters stored.
  return std::string(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
}

}  // namespace

void audioLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string line = formatLine(format, args);
  va_end(args);
  if (!line.empty()) audioLogLine(line);
}

std::string audioLogText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = formatLine(format, args);
  va_end(args);
  return line;
}

void flushAudioLog() {
  logQueue().sync([] {});
}

void setAudioLogObserver(std::function<void(const std::string&)> f) {
  std::lock_guard<std::mutex> l(observerLock());
  observer() = std::move(f);
}

}  // namespace brevanta
