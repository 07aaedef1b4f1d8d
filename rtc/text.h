#pragma once
// Small text helpers for the SDP and candidate parsers: none throws, none allocates needlessly.

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevanta::rtc {

std::string_view trim(std::string_view text);
std::vector<std::string_view> splitWords(std::string_view text);  // on blanks and tabs, no empties
std::string toLower(std::string_view text);
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Plain decimal digits that fit T; no sign, no blanks, no trailing text.
template <typename T>
std::optional<T> parseUnsigned(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace brevanta::rtc
