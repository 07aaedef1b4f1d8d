/*
 * Checks the worker against real time: posted and delayed tasks run on its thread by due time, a
 * cancelled one does not run, and destruction drops what is not yet due.
 */
#include "platform/queue_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace brevanta {
namespace {

using namespace std::chrono_literals;

TEST(QueueThread, RunsPostedAndDelayedWorkOnItsOwnThreadInDueOrder) {
  QueueThread worker("test.queue");
  std::promise<std::vector<int>> finished;
  auto order = std::make_shared<std::vector<int>>();
  std::atomic<bool> elsewhere{true};
  const auto caller = std::this_thread::get_id();
  const auto start = std::chrono::steady_clock::now();
  // Submitted first but due last, so 1, 2, 3 can only come from ordering by due time. Being last,
  // it also hands over the finished list.
  worker.queue().postAfter(60ms, [&, order] {
    order->push_back(3);
    finished.set_value(*order);
  });
  // Due between the 20 ms and 60 ms tasks: had the cancel failed, 99 would stand between 2 and 3.
  const auto cancelled = worker.queue().postAfter(30ms, [order] { order->push_back(99); });
  worker.queue().postAfter(20ms, [order] { order->push_back(2); });
  worker.queue().post([&, order] {
    elsewhere = std::this_thread::get_id() != caller && worker.isCurrent();
    order->push_back(1);
  });
  worker.queue().cancel(cancelled);
  auto result = finished.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), (std::vector<int>{1, 2, 3}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  EXPECT_TRUE(elsewhere);
}

TEST(QueueThread, EndsWithWorkStillPendingWithoutRunningIt) {
  std::atomic<bool> ran{false};
  {
    QueueThread worker("test.queue");
    worker.queue().postAfter(10s, [&] { ran = true; });
  }
  // The worker has been joined by now, so the flag is final.
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace brevanta
