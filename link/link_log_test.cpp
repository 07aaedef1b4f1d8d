// The link log through its real sink into "brevanta-link.log" under a private Caches folder.
#include "link/link_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "janus/log.h"
#include "tests/fixtures/child_process.h"

namespace brevanta {
namespace {

// Gives each test its own Caches folder. The sink looks the folder up at every append, so the
// variable must stay set until the queue has drained.
class LinkLogTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Lines that earlier tests in this process logged belong to their own folders.
    FlushLinkLog();
    ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    file = cache.path() / "brevanta-guest" / kLinkLogFile;
    InstallLog();
  }
  void TearDown() override {
    // Lines still queued would otherwise be written after the variable is gone, outside this
    // test's folder.
    FlushLinkLog();
    ::unsetenv("XDG_CACHE_HOME");
  }

  std::string contents() {
    // LinkLog returns before its line is written, so reading without this wait could miss the last
    // lines.
    FlushLinkLog();
    return testing::readFile(file);
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(contents());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Replaces the file with one of exactly `bytes` bytes, newline included; `bytes` must be at
  // least 1, or the subtraction wraps.
  void writeFile(size_t bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << std::string(bytes - 1, 'y') << '\n';
  }

  testing::TempDir cache{"brevanta-linklog"};
  std::filesystem::path file;
};

TEST_F(LinkLogTest, LongLinesAreCutAt1199BytesOnCharacterBoundaries) {
  const struct {
    std::string character;
    size_t kept;  // bytes of whole characters that fit into 1,199
  } cases[] = {{"x", 1199}, {"\u00e9", 1198}, {"\u20ac", 1197}, {"\U0001F600", 1196}};
  std::vector<std::string> texts;
  for (const auto& c : cases) {
    std::string text;
    while (text.size() < 5000) text += c.character;
    LinkLog("%s", text.c_str());
    texts.push_back(text);
  }
  const auto got = lines();
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], texts[i].substr(0, cases[i].kept)) << i;
}

TEST_F(LinkLogTest, RemoteTextCannotBreakALine) {
  LinkLog("guest %s tag %s", "Bob\nEvil: forged line", "t\r\x1b[31m\u0085\u2028z");
  // Bypasses LinkLog, which shows that the cleaning happens in the sink and covers the Janus
  // client's own lines too.
  janus::log("reason: a\r\nb");
  LinkLog("keeps %s", "\u00fc\u00e7\u011f \u4e2d");
  const auto got = lines();
  ASSERT_EQ(got.size(), 3u);
  // Each control character or separator becomes one space, whatever its byte length; of the escape
  // sequence only the ESC byte goes, and "[31m" stays as plain text.
  EXPECT_EQ(got[0], "guest Bob Evil: forged line tag t  [31m  z");
  EXPECT_EQ(got[1], "reason: a  b");
  EXPECT_EQ(got[2], "keeps \u00fc\u00e7\u011f \u4e2d");
}

TEST_F(LinkLogTest, TheFileStartsAgainOnlyWhenLargerThanTheLimit) {
  // Exactly at the limit the file is kept, and "next" with its newline adds 5 bytes; one byte
  // more, below, gets it deleted.
  writeFile(262'144);
  LinkLog("next");
  const std::string kept = contents();
  EXPECT_EQ(kept.size(), 262'144u + 5);
  EXPECT_TRUE(kept.ends_with("y\nnext\n"));

  writeFile(262'145);
  LinkLog("fresh");
  EXPECT_EQ(contents(), "fresh\n");
}

TEST_F(LinkLogTest, ConcurrentWritersKeepWholeLines) {
  // All lines together stay under 142,000 bytes, below the size limit, so the sink never deletes
  // the file during the run.
  const std::string padding(150, 'p');
  constexpr int kPerThread = 400;
  auto logger = [&](int t) {
    for (int i = 0; i < kPerThread; ++i) LinkLog("thread %d line %d %s", t, i, padding.c_str());
  };
  // Another process's writer appending to the same file (which none of them has created yet).
  auto other = [&] {
    std::filesystem::create_directories(file.parent_path());
    for (int i = 0; i < kPerThread; ++i) {
      const std::string line = "other line " + std::to_string(i) + "\n";
      const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      // The whole line goes out in one append, so that no other writer's bytes can land inside it.
      ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      ::close(fd);
    }
  };
  std::thread a(logger, 1), b(logger, 2), c(other);
  a.join();
  b.join();
  c.join();

  std::set<std::string> expected;
  for (int i = 0; i < kPerThread; ++i) {
    for (int t : {1, 2}) expected.insert("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + padding);
    expected.insert("other line " + std::to_string(i));
  }
  const auto got = lines();
  // The set below ignores order, since the writers interleave freely, but it would also hide a
  // line written twice; the count catches that.
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
}

}  // namespace
}  // namespace brevanta
