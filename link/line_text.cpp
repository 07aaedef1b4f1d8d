/*
 * Cuts and cleans text by its raw bytes, without decoding it or sharing state, so malformed UTF-8
 * still gives a result.
 */
#include "link/line_text.h"

namespace brevanta {

namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string_view utf8Prefix(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // text[cut] is the first byte left out; a continuation byte there means the cut splits a
  // character. "a€" with a limit of 3 backs off to 1.
  size_t cut = maxBytes;
  // A character is at most four bytes: never back off further, even over malformed input.
  for (int i = 0; i < 3 && cut > 0 && isContinuation(static_cast<unsigned char>(text[cut])); ++i) --cut;
  // No character start within reach means malformed text, which is cut at the full limit.
  if (isContinuation(static_cast<unsigned char>(text[cut]))) cut = maxBytes;
  return text.substr(0, cut);
}

std::string singleLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out.push_back(' ');
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out.push_back(' ');  // U+0080 to U+009F
      ++i;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out.push_back(' ');  // U+2028, U+2029
      i += 2;
    } else {
      // An incomplete sequence at the end is copied unchanged.
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace brevanta
