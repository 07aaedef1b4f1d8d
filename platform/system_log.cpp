#include "platform/system_log.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace brevanta {
namespace {

using Tap = std::function<void(std::string_view)>;

std::mutex tapLock;
std::shared_ptr<const Tap> tapSlot;

}  // namespace

void setSystemLogTap(Tap tap) {
  auto next = tap ? std::make_shared<const Tap>(std::move(tap)) : nullptr;
  std::lock_guard<std::mutex> lock(tapLock);
  tapSlot.swap(next);
}

void systemLog(std::string_view line) {
  static std::once_flag once;
  static bool toTerminal = false;
  std::call_once(once, [] {
    openlog("brevanta-guest", LOG_PID | LOG_NDELAY, LOG_USER);
    toTerminal = isatty(STDERR_FILENO) == 1;
  });
  std::string text(line);
  syslog(LOG_INFO, "%s", text.c_str());
  std::shared_ptr<const Tap> tap;
  {
    std::lock_guard<std::mutex> lock(tapLock);
    tap = tapSlot;
  }
  if (tap) (*tap)(line);
  if (toTerminal) {
    text.push_back('\n');
    fwrite(text.data(), 1, text.size(), stderr);
  }
}

}  // namespace brevanta
