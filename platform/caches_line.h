// Appends one time-stamped line to a log file in the Caches folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brevanta {

// "<UTC date and time, ISO 8601 to the second> <text>\n", appended to `file` in the Caches folder (made
// when missing) with one write, so that lines from several threads never mix. Nothing when the folder
// cannot be made.
void appendCachesLine(const std::string& file, std::string_view text);
// The same for a log that must not grow without bound: a file larger than `maxBytes` is deleted before
// the line is appended.
void appendBoundedCachesLine(const std::string& file, std::string_view text, uint64_t maxBytes);

}  // namespace brevanta
