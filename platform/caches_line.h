// Appends one time-stamped line to a log file in the Caches folder.
#pragma once

#include <string>
#include <string_view>

namespace brevanta {

// "<UTC date and time, ISO 8601 to the second> <text>\n", appended to `file` in the Caches folder (made
// when missing) with one write, so that lines from several threads never mix. Nothing when the folder
// cannot be made.
void appendCachesLine(const std::string& file, std::string_view text);

}  // namespace brevanta
