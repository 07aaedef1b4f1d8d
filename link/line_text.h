// Remote text (names, tags, reasons) made safe for one line of a log or a display string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brevanta {

// The longest start of `text` of at most `maxBytes` bytes that does not end inside a UTF-8 character.
std::string_view utf8Prefix(std::string_view text, size_t maxBytes);
// `text` with every control character (C0, DEL, C1) and the Unicode line and paragraph separators
// replaced by a space, so that it cannot start a new line or steer a terminal.
std::string singleLine(std::string_view text);

}  // namespace brevanta
