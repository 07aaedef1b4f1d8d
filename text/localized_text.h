// Every text the application shows comes from one table of English and Turkish texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brevanta {

// The text of `key` in the user's language, or the key itself when the table has no row for it.
// Callable from any thread; the language is read again on every call, so a change takes effect at once.
std::string localizedText(std::string_view key);

// The same for a given language tag: Turkish when it begins with "tr" (any case), English otherwise.
std::string localizedText(std::string_view key, std::string_view language);

// The table's language for a language tag: "tr" when it begins with "tr" (any case), "en" otherwise.
std::string_view textLanguage(std::string_view language);

// The user's first preferred language, lower-cased: LANGUAGE's first entry, else LC_ALL, LC_MESSAGES, LANG
// (the first that is set and not empty). "en" when none is, or when the locale is "C" or "POSIX".
std::string preferredLanguage();

// The table's keys in their order.
std::vector<std::string_view> localizedTextKeys();

}  // namespace brevanta
