// The link log: printf-style lines into the Janus client's log hook, and the one process-wide sink that
// puts every line into the system log ("BrevantaLink: " + line) and appends it to "brevanta-link.log" in
// the Caches folder, both on the log's own queue.
#pragma once

#include <string>

namespace brevanta {

inline constexpr const char* kLinkLogFile = "brevanta-link.log";
inline constexpr long kLinkLogMaxBytes = 262'144;  // a larger file is deleted before the next append
inline constexpr int kLinkLogLineBuffer = 1'200;   // so a line holds at most 1,199 bytes

// Formats one line (cut at 1,199 bytes, never inside a UTF-8 character) and hands it to the log hook;
// dropped while no sink is installed.
void LinkLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes one finished line to the system log from the link log's queue: for threads that must never wait
// for the system logger (the real-time audio thread).
void LinkSystemLog(std::string line);
// Installs the sink; only the first call in a process does anything.
void InstallLog();
// Waits until every line logged so far has reached the file and the system log.
void FlushLinkLog();

}  // namespace brevanta
