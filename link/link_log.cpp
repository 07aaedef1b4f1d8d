#include "link/link_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "janus/log.h"
#include "link/line_text.h"
#include "platform/paths.h"
#include "platform/serial_queue.h"
#include "platform/system_log.h"

namespace brevanta {

namespace {

// Lives for the whole process: lines may be logged from any thread until the very end.
SerialQueue& logQueue() {
  static SerialQueue* queue = new SerialQueue("brevanta.link.log");
  return *queue;
}

void appendToFile(const std::string& bytes) {
  const auto dir = cachesDirectory();
  if (dir.empty()) return;
  const auto path = dir / kLinkLogFile;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kLinkLogMaxBytes) ::unlink(path.c_str());
  // Append-or-create in one step: a file that another writer creates meanwhile is appended to, not replaced.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

void sink(const std::string& line) {
  const std::string clean = singleLine(line);
  logQueue().async([clean] {
    systemLog("BrevantaLink: " + clean);
    appendToFile(clean + "\n");
  });
}

}  // namespace

void LinkLog(const char* format, ...) {
  char buffer[kLinkLogLineBuffer];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  std::string line;
  if (n >= 0 && n < kLinkLogLineBuffer) {
    line.assign(buffer, static_cast<size_t>(n));
  } else if (n >= kLinkLogLineBuffer) {
    // The whole text is needed to see whether the cut falls inside a character.
    std::string whole(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(whole.data(), whole.size(), format, again);
    whole.resize(static_cast<size_t>(n));
    line = utf8Prefix(whole, kLinkLogLineBuffer - 1);
  }
  va_end(again);
  if (n >= 0) janus::log(line);
}

void LinkSystemLog(std::string line) {
  logQueue().async([line = std::move(line)] { systemLog(line); });
}

void InstallLog() {
  static std::once_flag once;
  std::call_once(once, [] { janus::setLog(sink); });
}

void FlushLinkLog() {
  logQueue().sync([] {});
  flushSystemLog();  // the lines this queue handed on to the system log
}

}  // namespace brevanta
