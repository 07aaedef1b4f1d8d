/*
 * Sets FFmpeg's process-wide log level to fatal, once, however many threads call.
 */
#include "platform/av_log.h"

extern "C" {
#include <libavutil/log.h>
}

#include <mutex>

namespace brevanta {

void quietAvLogs() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

}  // namespace brevanta
