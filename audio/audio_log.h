// The audio log: every line of the guest audio subsystem goes to the system log and to "audio.log" in the
// Caches folder. The file is written on the log's own queue, so a caller never waits for the disk.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace brevanta {

inline constexpr const char* kAudioLogFile = "audio.log";

void audioLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void audioLogLine(std::string_view line);
// Waits until every line logged so far has reached the file.
void flushAudioLog();
// Sees every line as it is logged (tests and diagnostics); empty to stop.
void setAudioLogObserver(std::function<void(const std::string&)> observer);

}  // namespace brevanta
