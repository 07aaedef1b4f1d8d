/*
 * Finds a room code in pasted text. The link search trims the text, then looks for the marker
 * followed by a long enough run of code characters. The other two lookups try that first and
 * differ in their fallback: one returns whatever the trimmed text is, the other only text that is
 * a code as a whole.
 */
#include "session/room_code.h"

#include <array>

namespace brevanta {

namespace {

constexpr std::string_view kJoinMarker = "/join/";
constexpr size_t kMinCode = 8;
constexpr size_t kMaxCode = 20;

bool isCodeCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7') || c == '-';
}

// White space and line breaks: the Unicode space separators, line and paragraph separators, and
// U+0009 to U+000D and U+0085; as UTF-8.
constexpr std::array<std::string_view, 25> kSpaces = {
    " ",        "\t",       "\n",       "\v",       "\f",       "\r",       "\u0085",   "\u00A0",   "\u1680",
    "\u2000",   "\u2001",   "\u2002",   "\u2003",   "\u2004",   "\u2005",   "\u2006",   "\u2007",   "\u2008",
    "\u2009",   "\u200A",   "\u2028",   "\u2029",   "\u202F",   "\u205F",   "\u3000"};

// Returns the match's length in bytes, not characters: U+00A0 gives 2, U+2028 gives 3. Zero ends
// the trimming loop.
size_t spaceAtStart(std::string_view t) {
  for (auto s : kSpaces) {
    if (t.starts_with(s)) return s.size();
  }
  return 0;
}

size_t spaceAtEnd(std::string_view t) {
  for (auto s : kSpaces) {
    if (t.ends_with(s)) return s.size();
  }
  return 0;
}

}  // namespace

// The result points into the caller's storage and must not outlive it.
std::string_view trimmedText(std::string_view text) {
  while (size_t n = spaceAtStart(text)) text.remove_prefix(n);
  while (size_t n = spaceAtEnd(text)) text.remove_suffix(n);
  return text;
}

std::optional<std::string> roomCodeFromLink(std::string_view text) {
  const std::string_view t = trimmedText(text);
  // The leftmost "/join/" followed by at least 8 code characters, taking up to 20 of them.
  for (size_t at = t.find(kJoinMarker); at != std::string_view::npos; at = t.find(kJoinMarker, at + 1)) {
    const size_t start = at + kJoinMarker.size();
    size_t n = 0;
    while (n < kMaxCode && start + n < t.size() && isCodeCharacter(t[start + n])) ++n;
    // A short run sends the search on to the next marker: "/join/ab/join/ZZZZzzzz" gives 2, then
    // 8.
    if (n >= kMinCode) return std::string(t.substr(start, n));
  }
  return std::nullopt;
}

std::string roomCode(std::string_view text) {
  if (auto code = roomCodeFromLink(text)) return *code;
  return std::string(trimmedText(text));
}

std::optional<std::string> roomCodeIfValid(std::string_view text) {
  if (auto code = roomCodeFromLink(text)) return code;
  const std::string_view t = trimmedText(text);
  // Bare text is not cut: 21 characters fail here, while a link's code stops at 20.
  if (t.size() < kMinCode || t.size() > kMaxCode) return std::nullopt;
  for (char c : t) {
    if (!isCodeCharacter(c)) return std::nullopt;
  }
  return std::string(t);
}

}  // namespace brevanta
