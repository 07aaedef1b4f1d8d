// The system log: one line per call to syslog, and to stderr when it is a terminal.
#pragma once

#include <string_view>

namespace brevanta {

void systemLog(std::string_view line);

}  // namespace brevanta
