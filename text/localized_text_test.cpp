/*
 * Checks the choice of language from the environment, the fallback for unknown keys, the
 * completeness of the table and lookups from several threads. Tests that depend on the environment
 * hold a LocaleEnv, which clears the four locale variables, so the machine's own language can not
 * change the result. The others pass the language themselves.
 */
#include "text/localized_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace brevanta {
namespace {

// Sets the locale variables for one test and puts the old values back afterwards.
class LocaleEnv {
 public:
  // Keeps "not set" (nullopt) apart from "set but empty", so the destructor can restore either.
  // Entries go in the order of kNames, which the destructor relies on to pair them by index.
  LocaleEnv() {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.emplace_back(v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
  }
  ~LocaleEnv() {
    for (size_t i = 0; i < std::size(kNames); ++i) {
      // The 1 makes setenv() overwrite whatever the test left in the variable.
      if (saved_[i]) setenv(kNames[i], saved_[i]->c_str(), 1);
      else unsetenv(kNames[i]);
    }
  }
  void set(const char* name, const char* value) { setenv(name, value, 1); }

 private:
  // The same four variables that preferredLanguage() reads. One added there must be added here, or
  // its value on the machine would leak into the tests.
  static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::optional<std::string>> saved_;
};

TEST(LocalizedText, LanguageComesFromTheFirstPreferredEntry) {
  struct Case {
    const char* language;
    const char* lcAll;
    const char* lang;
    const char* expected;
  } cases[] = {
      {nullptr, nullptr, nullptr, "Guest"},           // nothing set: English
      {nullptr, nullptr, "C.UTF-8", "Guest"},
      {nullptr, nullptr, "tr_TR.UTF-8", "Konuk"},
      {nullptr, nullptr, "TR_TR.UTF-8", "Konuk"},     // lower-cased before the comparison
      {"tr", nullptr, "en_US.UTF-8", "Konuk"},        // LANGUAGE wins over LANG
      {"en_TR:tr", nullptr, "tr_TR.UTF-8", "Guest"},  // only the first entry counts
      {"de_DE:tr", nullptr, nullptr, "Guest"},
      {"", "tr_TR.UTF-8", "en_US.UTF-8", "Konuk"},    // an empty LANGUAGE is passed over; LC_ALL next
      {nullptr, "POSIX", "tr_TR.UTF-8", "Guest"},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so a variable set by one case is gone before the next.
    LocaleEnv env;
    if (c.language) env.set("LANGUAGE", c.language);
    if (c.lcAll) env.set("LC_ALL", c.lcAll);
    if (c.lang) env.set("LANG", c.lang);
    EXPECT_EQ(localizedText("guest.default"), c.expected)
        << "LANGUAGE=" << (c.language ? c.language : "-") << " LC_ALL=" << (c.lcAll ? c.lcAll : "-")
        << " LANG=" << (c.lang ? c.lang : "-");
  }
}

TEST(LocalizedText, AChangedLanguageTakesEffectAtTheNextLookup) {
  LocaleEnv env;
  env.set("LANG", "en_GB.UTF-8");
  EXPECT_EQ(localizedText("phase.connecting"), "Connecting…");
  env.set("LANG", "tr_TR.UTF-8");
  EXPECT_EQ(localizedText("phase.connecting"), "Bağlanıyor…");
}

TEST(LocalizedText, MissingKeysComeBackUnchanged) {
  // The lookup is exact: "Guest" is a text and not a key, and "guest.default " has a space at its
  // end, so neither finds a row.
  for (const char* key : {"", "no.such.key", "Guest", "guest.default "}) {
    EXPECT_EQ(localizedText(key, "en"), key);
    EXPECT_EQ(localizedText(key, "tr"), key);
  }
}

TEST(LocalizedText, EveryRowHasItsOwnKeyAndTwoTexts) {
  std::set<std::string_view> seen;
  for (std::string_view key : localizedTextKeys()) {
    // insert() reports false in `second` when the key was already seen.
    EXPECT_TRUE(seen.insert(key).second) << "duplicate key " << key;
    const std::string english = localizedText(key, "en");
    const std::string turkish = localizedText(key, "tr");
    // Catches a failed lookup as well, since that would return the key itself.
    EXPECT_NE(english, key);
    EXPECT_NE(turkish, english) << key;
  }
  // Adding or removing a row means changing this number too.
  EXPECT_EQ(seen.size(), 61u);
  // Two rows with the same texts; each caller asks for its own key.
  EXPECT_EQ(localizedText("mic.default", "tr"), localizedText("camera.default", "tr"));
}

TEST(LocalizedText, ConcurrentLookupsAgree) {
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized afterwards; each thread writes its own element,
  // so the strings need no lock.
  std::vector<std::string> answers(8);
  for (size_t i = 0; i < answers.size(); ++i)
    threads.emplace_back([&answers, i] { answers[i] = localizedText("phase.closed", "tr-TR"); });
  for (auto& t : threads) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, "Sunucu odayı kapattı.");
}

}  // namespace
}  // namespace brevanta
