// Appends one time-stamped line to a log file in the Caches folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brevanta {

// "<UTC date and time, ISO 8601 to the second> <text>\n", appended to `file` in the Caches folder with
// O_APPEND|O_CREAT and one write, so that lines from several threads and processes never mix and a file
// made by another writer meanwhile is appended to, not replaced. With `maxBytes` above 0 a file already
// larger than that is deleted first. Nothing when the folder cannot be made.
void appendCachesLine(const std::string& file, std::string_view text, int64_t maxBytes = 0);

}  // namespace brevanta
