/*
 * Checks the queue's ordering, cancellation, cross-thread posting and timed waiting. The first two
 * tests move a FakeClock by hand, so due times are exact; the last two run on the default clock.
 */
#include "platform/main_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace brevanta {
namespace {

using namespace std::chrono_literals;

TEST(MainQueueTest, ManualClockRunsTasksByDueTimeAndSkipsCancelledOnes) {
  FakeClock clock;
  MainQueue queue(clock);
  std::vector<std::string> seen;
  queue.postAfter(3s, [&] { seen.push_back("3s"); });
  auto cancelled = queue.postAfter(2s, [&] { seen.push_back("cancelled"); });
  queue.postAfter(1s, [&] { seen.push_back("1s"); });
  queue.post([&] { seen.push_back("now"); });
  queue.cancel(cancelled);
  queue.cancel(cancelled);  // twice is harmless
  queue.cancel(9999);       // unknown is harmless

  EXPECT_EQ(queue.runDue(), 1u);
  EXPECT_EQ(seen, (std::vector<std::string>{"now"}));
  clock.advance(2500ms);
  EXPECT_EQ(queue.runDue(), 1u);
  // Now at 2.5 s: the 1 s task has run, the cancelled 2 s one has not, and the 3 s one is
  // 500,000,000 ns away.
  EXPECT_EQ(queue.nextDue(), clock.nowNanos() + 500'000'000);
  clock.advance(1s);
  queue.runDue();
  EXPECT_EQ(seen, (std::vector<std::string>{"now", "1s", "3s"}));
  EXPECT_FALSE(queue.nextDue().has_value());
}

TEST(MainQueueTest, TasksPostedWhileRunningRunInTheSamePassWhenDue) {
  FakeClock clock;
  MainQueue queue(clock);
  int depth = 0;
  queue.post([&] {
    depth = 1;
    queue.post([&] { depth = 2; });
    queue.postAfter(1s, [&] { depth = 3; });
  });
  // Counts the outer task and the one it posts for now; the 1 s task stays pending because the
  // clock stands still.
  EXPECT_EQ(queue.runDue(), 2u);
  EXPECT_EQ(depth, 2);
}

TEST(MainQueueTest, OtherThreadsPostAndTheWakeupHookHears) {
  MainQueue queue;
  std::atomic<int> wakeups{0};
  queue.setWakeup([&] { wakeups++; });
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) queue.post([&] { ran++; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(queue.runUntil([&] { return ran.load() == 200; }, 5s));
  // 4 threads times 50 posts; post() calls the hook before returning, so the count is final once
  // the threads are joined.
  EXPECT_EQ(wakeups.load(), 200);
}

TEST(MainQueueTest, RunUntilWaitsForDelayedWorkOnTheRealClockAndGivesUp) {
  MainQueue queue;
  bool done = false;
  queue.postAfter(30ms, [&] { done = true; });
  EXPECT_TRUE(queue.runUntil([&] { return done; }, 5s));
  EXPECT_FALSE(queue.runUntil([] { return false; }, 20ms));
}

}  // namespace
}  // namespace brevanta
