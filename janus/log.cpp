#include "janus/log.h"

#include <mutex>
#include <utility>

namespace brevanta::janus {

namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

LogSink& sink() {
  static LogSink s;
  return s;
}

}  // namespace

void setLog(LogSink newSink) {
  LogSink old;
  {
    std::lock_guard<std::mutex> lock(sinkMutex());
    old = std::exchange(sink(), std::move(newSink));
  }
  // The old sink may own things whose destruction logs; let it go outside the lock.
}

void log(const std::string& line) {
  LogSink copy;
  {
    std::lock_guard<std::mutex> lock(sinkMutex());
    copy = sink();
  }
  if (copy) copy(line);
}

}  // namespace brevanta::janus
