/*
 * Cuts and compares text, mostly without copying: trim and splitWords return views into the
 * caller's buffer, which must outlive them, and case folding works byte by byte on ASCII letters.
 */
#include "rtc/text.h"

namespace brevanta::rtc {

namespace {
bool isBlank(char c) { return c == ' ' || c == '\t'; }
// Changes A to Z alone, whatever the locale, so the bytes of a UTF-8 character pass through
// untouched.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string_view trim(std::string_view text) {
  while (!text.empty() && (isBlank(text.front()) || text.front() == '\r' || text.front() == '\n')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (isBlank(text.back()) || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::vector<std::string_view> splitWords(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBlank(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isBlank(text[i])) ++i;
    // Trailing blanks leave i equal to start, so they add no empty word. A '\r' is no blank here
    // and stays in its word.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::string toLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace brevanta::rtc
