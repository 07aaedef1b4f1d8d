#include "platform/system_log.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace brevanta {

void systemLog(std::string_view line) {
  static std::once_flag once;
  static bool toTerminal = false;
  std::call_once(once, [] {
    openlog("brevanta-guest", LOG_PID | LOG_NDELAY, LOG_USER);
    toTerminal = isatty(STDERR_FILENO) == 1;
  });
  std::string text(line);
  syslog(LOG_INFO, "%s", text.c_str());
  if (toTerminal) {
    text.push_back('\n');
    fwrite(text.data(), 1, text.size(), stderr);
  }
}

}  // namespace brevanta
