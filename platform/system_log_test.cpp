#include "platform/system_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log_queue.h"

namespace brevanta {
namespace {

using namespace std::chrono_literals;

// A system logger that stalls (a busy journal) must not stall the thread that logs, a receive thread among
// them. The tap stands in for the writer: it holds up the first line until released.
TEST(SystemLogTest, ACallReturnsWhileTheWriterIsHeldUpAndLinesKeepTheirOrder) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::mutex m;
  std::vector<std::string> written;
  std::thread::id writer;
  setSystemLogTap([&, released](std::string_view line) {
    if (!line.starts_with("held writer ")) return;
    bool first;
    {
      std::lock_guard<std::mutex> lock(m);
      first = written.empty();
      written.emplace_back(line);
      writer = std::this_thread::get_id();
    }
    if (first) released.wait();
  });
  auto caller = std::async(std::launch::async, [] {
    systemLog("held writer 0");
    systemLog("held writer 1");
    // A line that another log hands over on the log queue keeps its place among the direct ones.
    logQueue().async([] { systemLog("held writer 2"); });
    systemLog("held writer 3");
    return std::this_thread::get_id();
  });
  const bool returned = caller.wait_for(5s) == std::future_status::ready;
  release.set_value();
  flushSystemLog();
  setSystemLogTap(nullptr);
  EXPECT_TRUE(returned) << "the caller waited for the system logger";
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(written, (std::vector<std::string>{"held writer 0", "held writer 1", "held writer 2", "held writer 3"}));
  EXPECT_NE(writer, caller.get());
}

}  // namespace
}  // namespace brevanta
