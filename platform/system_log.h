// The system log: one line per call to syslog, and to stderr when it is a terminal.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace brevanta {

void systemLog(std::string_view line);
// Sees every line on the thread that writes it, as it is written (tests); empty to stop.
void setSystemLogObserver(std::function<void(const std::string&)> observer);

}  // namespace brevanta
