// The audio log: every line of the guest audio subsystem goes to the system log and to "audio.log" in the
// Caches folder. Both are written on the log queue, so a caller (a capture or render thread among
// them) never waits for the system logger or the disk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace brevanta {

inline constexpr const char* kAudioLogFile = "audio.log";
// Bounded like the link log: a larger file is deleted before the next append.
inline constexpr int64_t kAudioLogMaxBytes = 262'144;

void audioLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A line formatted as `audioLog` would, for a caller that writes it later (once its lock is released).
std::string audioLogText(const char* format, ...) __attribute__((format(printf, 1, 2)));
// One line: a line feed or carriage return inside it becomes a blank, so that one entry stays one line.
void audioLogLine(std::string_view line);
// Waits until every line logged so far has reached the file.
void flushAudioLog();
// Sees every line as it is logged, on the caller's thread (tests and diagnostics); empty to stop.
void setAudioLogObserver(std::function<void(const std::string&)> observer);

}  // namespace brevanta
