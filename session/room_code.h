// Room codes, bare or inside a pasted invite link (".../join/<code>...").
// A code is 8 to 20 characters from A-Z, a-z, 2-7 and '-'; case matters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brevanta {

// The code of an invite link in `text`, otherwise `text` itself; trimmed either way.
std::string roomCode(std::string_view text);
// The code of an invite link in `text`, if there is one.
std::optional<std::string> roomCodeFromLink(std::string_view text);
// The code of an invite link, or the trimmed text when it is a code by itself.
std::optional<std::string> roomCodeIfValid(std::string_view text);

// `text` without white space and line breaks (ASCII and Unicode) at both ends.
std::string_view trimmedText(std::string_view text);

}  // namespace brevanta
