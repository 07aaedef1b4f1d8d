#include "platform/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "tests/fixtures/child_process.h"

namespace brevanta {
namespace {

TEST(SettingsTest, ValuesSurviveAReloadAndBooleansReadLikeUserDefaults) {
  testing::TempDir dir;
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
  const std::vector<std::string> broken = {R"({"brevanta.service.host":"studio.example", "brevanta.guest.name":)",
                                           "[1,2,3]", "", "\"text\""};
  for (const std::string& content : broken) {
    testing::writeFile(file, content);
    Settings s(file);
    EXPECT_FALSE(s.contains("brevanta.service.host")) << content;
    s.setString("a", "b");
    Settings again(file);
    EXPECT_EQ(again.string("a"), "b") << content;
  }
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

TEST(SettingsTest, ConcurrentWritersKeepEveryKeyAndAValidFile) {
  testing::TempDir dir;
  const auto file = dir.path() / "settings.json";
  Settings s(file);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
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
  EXPECT_EQ(cachesDirectory(), dir.path() / ".cache" / "brevanta-guest");
  ::unsetenv("XDG_CACHE_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(configDirectory(), dir.path() / ".config" / "brevanta-guest");
}

}  // namespace
}  // namespace brevanta
