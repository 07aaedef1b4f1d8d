/*
 * Prefixes each line and passes it to the Caches appender together with the size limit.
 */
#include "session/network_log.h"

#include <string>

#include "platform/caches_line.h"

namespace brevanta {

void appendNetworkLog(std::string_view text) {
  std::string line = "Brevanta Guest: ";
  line.append(text);
  appendCachesLine("network.log", line, static_cast<int64_t>(kNetworkLogMaxBytes));
}

}  // namespace brevanta
