// The link log: printf-style lines into the Janus client's log hook, and the one process-wide sink that
// puts every line into the system log ("BrevantaLink: " + line) and appends it to "brevanta-link.log" in
// the Caches folder.
#pragma once

namespace brevanta {

inline constexpr const char* kLinkLogFile = "brevanta-link.log";
inline constexpr long kLinkLogMaxBytes = 262'144;  // a larger file is deleted before the next append
inline constexpr int kLinkLogLineBuffer = 1'200;   // so a line holds at most 1,199 bytes

// Formats one line (cut at 1,199 bytes, never inside a UTF-8 character) and hands it to the log hook;
// dropped while no sink is installed.
void LinkLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Installs the sink; only the first call in a process does anything.
void InstallLog();
// Waits until every line logged so far has reached the file.
void FlushLinkLog();

}  // namespace brevanta
