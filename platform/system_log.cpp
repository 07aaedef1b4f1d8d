#include "platform/system_log.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/log_queue.h"

namespace brevanta {
namespace {

using Tap = std::function<void(std::string_view)>;

std::mutex tapLock;
std::shared_ptr<const Tap> tapSlot;

void write(const std::string& line) {
  static bool toTerminal = false;
  static std::once_flag once;
  std::call_once(once, [] {
    openlog("brevanta-guest", LOG_PID | LOG_NDELAY, LOG_USER);
    toTerminal = isatty(STDERR_FILENO) == 1;
  });
  syslog(LOG_INFO, "%s", line.c_str());
  std::shared_ptr<const Tap> tap;
  {
    std::lock_guard<std::mutex> lock(tapLock);
    tap = tapSlot;
  }
  if (tap) (*tap)(line);
  if (toTerminal) {
    const std::string text = line + "\n";
    fwrite(text.data(), 1, text.size(), stderr);
  }
}

pid_t queueOwner = 0;

// Lines still queued when the process ends are written before it goes, as they were when each caller wrote
// its own. A forked child has no log thread to wait for.
void writeQueuedLinesAtExit() {
  if (getpid() == queueOwner) flushSystemLog();
}

}  // namespace

void setSystemLogTap(Tap tap) {
  auto next = tap ? std::make_shared<const Tap>(std::move(tap)) : nullptr;
  std::lock_guard<std::mutex> lock(tapLock);
  tapSlot.swap(next);
}

void systemLog(std::string_view line) {
  static std::once_flag atExit;
  std::call_once(atExit, [] {
    queueOwner = getpid();
    std::atexit(writeQueuedLinesAtExit);
  });
  std::string text(line);
  // A line logged from the queue itself (the audio log writes there) is written at once: a flush of that log
  // then covers its system log line too.
  if (logQueue().isCurrent()) {
    write(text);
    return;
  }
  logQueue().async([text = std::move(text)] { write(text); });
}

void flushSystemLog() {
  logQueue().sync([] {});
}

}  // namespace brevanta
