/*
 * Runs the settings store against real files in temporary folders: reloads, broken, oversized and
 * wrongly typed content, and parallel writers. A test prepares or writes a file, opens a Settings
 * on it, and judges the result through a second Settings, the folder's listing or log lines
 * gathered by a tap. The last test covers the cache and config folders, which depend on
 * environment variables shared by the whole process.
 */
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/system_log.h"
#include "tests/fixtures/child_process.h"

namespace brevanta {
namespace {

TEST(SettingsTest, ValuesSurviveAReloadAndBooleansReadLikeUserDefaults) {
  testing::TempDir dir;
  // The folder "nested" does not exist yet, so the store has to create it before its first write.
  const auto file = dir.path() / "nested" / "settings.json";
  {
    Settings s(file);
    s.setString("brevanta.guest.name", "Ayşe \"A\"");
    s.setNumber("brevanta.volume", 0.5);
    s.setBoolean("brevanta.mic.echoGate", true);
    s.setString("yesText", "YES");
    s.setString("zeroText", "0");
    s.setNumber("zero", 0);
    s.setString("gone", "x");
    s.remove("gone");
  }
  Settings s(file);
  EXPECT_EQ(s.string("brevanta.guest.name"), "Ayşe \"A\"");
  EXPECT_EQ(s.number("brevanta.volume"), 0.5);
  EXPECT_TRUE(s.boolean("brevanta.mic.echoGate"));
  EXPECT_TRUE(s.boolean("yesText"));
  EXPECT_FALSE(s.boolean("zeroText"));
  EXPECT_FALSE(s.boolean("zero"));
  EXPECT_FALSE(s.boolean("missing"));
  EXPECT_FALSE(s.contains("gone"));
  EXPECT_FALSE(s.string("missing").has_value());
  // No temporary files are left beside the store.
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// A broken file (a crash mid-edit, a hand edit) still holds the service host and the name: it is kept
// beside the store, each under its own name, before the next write replaces it.
TEST(SettingsTest, CorruptFileIsKeptAsideAndTheStoreStartsFromDefaults) {
  testing::TempDir dir;
  const auto file = dir.path() / "settings.json";
  // An object cut off after a key, an array, an empty file and a bare text. The array and the text
  // are valid JSON, but not an object with keys.
  const std::vector<std::string> broken = {R"({"brevanta.service.host":"studio.example", "brevanta.guest.name":)",
                                           "[1,2,3]", "", "\"text\""};
  for (const std::string& content : broken) {
    testing::writeFile(file, content);
    Settings s(file);
    EXPECT_FALSE(s.contains("brevanta.service.host")) << content;
    s.setString("a", "b");
    // Opened while s is still alive, so the value has to be on disk as soon as setString returns.
    Settings again(file);
    EXPECT_EQ(again.string("a"), "b") << content;
  }
  // Directory order is unspecified, so contents are compared as a multiset: four broken files in,
  // four kept copies out, none overwriting another.
  std::multiset<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (name == "settings.json") continue;
    EXPECT_TRUE(name.starts_with("settings.json.broken-")) << name;
    kept.insert(testing::readFile(e.path()));
  }
  EXPECT_EQ(kept, std::multiset<std::string>(broken.begin(), broken.end()));
  Settings missing(dir.path() / "absent.json");
  EXPECT_FALSE(missing.boolean("x"));
}

// Settings are a few short values: a file past the limit is a broken one, kept aside without being read.
TEST(SettingsTest, AFileOverOneMebibyteIsKeptAsideAndTheStoreStartsFromDefaults) {
  testing::TempDir dir;
  const auto file = dir.path() / "settings.json";
  const auto fileOf = [](size_t bytes) {
    const std::string head = R"({"brevanta.service.host":"studio.example","pad":")";
    // The 2 is the closing quote and brace. The head is 49 characters long, so fileOf(100) pads
    // with 100 - 49 - 2 = 49 letters and the file has exactly 100 bytes.
    return head + std::string(bytes - head.size() - 2, 'p') + "\"}";
  };
  std::vector<std::string> lines;
  setSystemLogTap([&](std::string_view line) { lines.emplace_back(line); });
  // One size on each side of the limit: exactly at it the file is read and stays, one byte more
  // and it is moved away. Nothing is written afterwards, so no new settings.json appears.
  for (const size_t bytes : {kSettingsMaxBytes, kSettingsMaxBytes + 1}) {
    testing::writeFile(file, fileOf(bytes));
    Settings s(file);
    EXPECT_EQ(s.string("brevanta.service.host").has_value(), bytes <= kSettingsMaxBytes) << bytes;
    EXPECT_EQ(std::filesystem::exists(file), bytes <= kSettingsMaxBytes) << bytes;
  }
  // Flushed first so that pending lines reach the tap, then removed, because the tap refers to the
  // local vector.
  flushSystemLog();
  setSystemLogTap(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("is larger than 1048576 bytes; kept as " + file.string() + ".broken-"), std::string::npos)
      << lines[0];
  size_t aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    ++aside;
    EXPECT_EQ(e.file_size(), kSettingsMaxBytes + 1);
  }
  EXPECT_EQ(aside, 1u);
}

// A hand-edited value of another type reads as missing, and the log says which key was ignored, once.
TEST(SettingsTest, ValuesOfTheWrongTypeAreIgnoredAndLoggedOnce) {
  testing::TempDir dir;
  const auto file = dir.path() / "settings.json";
  testing::writeFile(file, R"({"host":{"name":"x"},"fps":"fast","gate":[1],"name":null,"ok":"5"})");
  Settings s(file);
  std::vector<std::string> lines;
  setSystemLogTap([&](std::string_view line) { lines.emplace_back(line); });
  // The second round repeats the same reads; the four expected lines below show that it logs
  // nothing new.
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(s.string("host").has_value());
    EXPECT_FALSE(s.number("fps").has_value());
    EXPECT_FALSE(s.boolean("gate"));
    EXPECT_FALSE(s.string("name").has_value());
    // A text that spells a number satisfies both readers, so this key adds no log line.
    EXPECT_EQ(s.number("ok"), 5.0);
    EXPECT_EQ(s.string("ok"), "5");
  }
  flushSystemLog();
  setSystemLogTap(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "settings: host holds object where a text is read; ignored",
                       "settings: fps holds the text \"fast\" where a number is read; ignored",
                       "settings: gate holds array where a switch is read; ignored",
                       "settings: name holds null where a text is read; ignored",
                   }));
}

TEST(SettingsTest, ConcurrentWritersKeepEveryKeyAndAValidFile) {
  testing::TempDir dir;
  const auto file = dir.path() / "settings.json";
  Settings s(file);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. It is part of the
    // key, so the threads write 4 * 25 = 100 different keys.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) s.setNumber("k" + std::to_string(t) + "." + std::to_string(i), i);
    });
  }
  for (auto& t : threads) t.join();
  Settings reread(file);
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 25; ++i) EXPECT_EQ(reread.number("k" + std::to_string(t) + "." + std::to_string(i)), i);
}

TEST(PathsTest, FoldersFollowXdgVariablesAndFallBackToHome) {
  testing::TempDir dir;
  ::setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  EXPECT_EQ(cachesDirectory(), dir.path() / "cache" / "brevanta-guest");
  EXPECT_TRUE(std::filesystem::is_directory(cachesDirectory()));
  EXPECT_EQ(configDirectory(), dir.path() / "config" / "brevanta-guest");
  // A relative XDG value is ignored, as the base-directory rules say.
  ::setenv("XDG_CACHE_HOME", "relative/path", 1);
  ::setenv("HOME", dir.path().c_str(), 1);
  // The expected folder changes within one process, so the variables have to be read at each call,
  // not remembered from the first.
  EXPECT_EQ(cachesDirectory(), dir.path() / ".cache" / "brevanta-guest");
  ::unsetenv("XDG_CACHE_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(configDirectory(), dir.path() / ".config" / "brevanta-guest");
}

}  // namespace
}  // namespace brevanta
