// The system log: one line per call to syslog, and to stderr when it is a terminal. Lines are written on the
// log queue in the order they were logged; the caller never waits for the system logger.
#pragma once

#include <functional>
#include <string_view>

namespace brevanta {

void systemLog(std::string_view line);
// Waits until every line logged so far has been written.
void flushSystemLog();

// Every line also goes to `tap` while one is set (null: none), on the thread that writes it and outside every
// lock: tests read what a component logged, and where.
void setSystemLogTap(std::function<void(std::string_view line)> tap);

}  // namespace brevanta
