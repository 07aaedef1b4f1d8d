// The audio log through its real writer into "audio.log" under a private Caches folder.
#include "audio/audio_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/caches_line.h"
#include "platform/system_log.h"
#include "tests/fixtures/child_process.h"

namespace brevanta {
namespace {

class AudioLogTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (const char* before = std::getenv("XDG_CACHE_HOME")) previous = before;
    ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    file = cache.path() / "brevanta-guest" / kAudioLogFile;
  }
  void TearDown() override {
    flushAudioLog();
    // Put back as the program set it for the other tests (the engine's run with their logs in a folder of
    // their own).
    if (previous) {
      ::setenv("XDG_CACHE_HOME", previous->c_str(), 1);
    } else {
      ::unsetenv("XDG_CACHE_HOME");
    }
  }
  std::vector<std::string> lines() {
    flushAudioLog();
    std::vector<std::string> out;
    std::istringstream in(testing::readFile(file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void writeFile(size_t bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << std::string(bytes - 1, 'y') << '\n';
  }

  testing::TempDir cache{"brevanta-audiolog"};
  std::optional<std::string> previous;
  std::filesystem::path file;
};

TEST_F(AudioLogTest, LinesFromManyThreadsArriveWholeAndStamped) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) audioLog("Brevanta Guest: thread %d line %d %s", t, i, std::string(50, 'a' + t).c_str());
    });
  }
  for (auto& t : threads) t.join();
  // Straight through the writer as well, as a second writer (the network log) does.
  std::vector<std::thread> direct;
  for (int t = 0; t < 4; ++t) {
    direct.emplace_back([t] {
      for (int i = 0; i < 100; ++i) appendCachesLine(kAudioLogFile, "direct " + std::to_string(t) + " " + std::string(100, 'x'));
    });
  }
  for (auto& t : direct) t.join();
  const auto all = lines();
  ASSERT_EQ(all.size(), 8u * 200 + 4 * 100);
  const std::regex shape(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (Brevanta Guest: thread (\d) line \d+ ([a-h])\3{49}|direct \d x{100})$)");
  std::set<std::string> seen;
  for (const auto& l : all) {
    EXPECT_TRUE(std::regex_match(l, shape)) << l.substr(0, 80);
    seen.insert(l.substr(21));
  }
  EXPECT_EQ(seen.size(), 8u * 200 + 4);  // every threaded line once; the direct ones repeat by design
}

// A system logger that stalls (a busy journal) must not hold the thread that logs: a capture or render
// thread among them. The line is written on the log's own queue.
TEST_F(AudioLogTest, AStalledSystemLoggerDoesNotHoldTheCaller) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::mutex m;
  std::optional<std::thread::id> writer;
  setSystemLogTap([&, released](std::string_view line) {
    if (line.find("stalled logger") == std::string_view::npos) return;
    {
      std::lock_guard<std::mutex> l(m);
      writer = std::this_thread::get_id();
    }
    released.wait();
  });
  auto caller = std::async(std::launch::async, [] {
    audioLog("Brevanta Guest: stalled logger %d", 1);
    return std::this_thread::get_id();
  });
  const bool returned = caller.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  release.set_value();
  const auto got = lines();
  setSystemLogTap(nullptr);
  EXPECT_TRUE(returned);
  std::lock_guard<std::mutex> l(m);
  ASSERT_TRUE(writer.has_value());
  EXPECT_NE(*writer, caller.get());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("Brevanta Guest: stalled logger 1"), std::string::npos);
}

TEST_F(AudioLogTest, AppendsToAnExistingFileAndDeletesOneThatGrewPastTheBound) {
  const struct {
    size_t existing;
    size_t linesAfter;
  } cases[] = {{1000, 2}, {262'144, 2}, {262'145, 1}};
  for (const auto& c : cases) {
    writeFile(c.existing);
    audioLog("Brevanta Guest: after %zu", c.existing);
    const auto all = lines();
    ASSERT_EQ(all.size(), c.linesAfter) << c.existing;
    EXPECT_NE(all.back().find("Brevanta Guest: after " + std::to_string(c.existing)), std::string::npos);
    std::filesystem::remove(file);
  }
}

TEST_F(AudioLogTest, ALineFeedInsideAnEntryKeepsItOneLine) {
  audioLog("Brevanta Guest: device %s", "two\nlines\r");
  const auto all = lines();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_NE(all[0].find("device two lines "), std::string::npos);
}

}  // namespace
}  // namespace brevanta
