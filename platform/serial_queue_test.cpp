#include "platform/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace brevanta {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueueTest, RunsWorkInOrderOneAtATimeOnItsOwnThread) {
  SerialQueue queue("test.order");
  std::vector<int> seen;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 200; ++i) {
    queue.async([&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      EXPECT_TRUE(queue.isCurrent());
      seen.push_back(i);
      running.fetch_sub(1);
    });
  }
  queue.sync([] {});
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueueTest, DelayedWorkRunsByDueTimeNotSubmissionOrder) {
  SerialQueue queue("test.after");
  std::mutex m;
  std::vector<int> seen;
  std::promise<void> done;
  queue.asyncAfter(60ms, [&] {
    std::lock_guard<std::mutex> l(m);
    seen.push_back(2);
    done.set_value();
  });
  queue.asyncAfter(20ms, [&] {
    std::lock_guard<std::mutex> l(m);
    seen.push_back(1);
  });
  queue.async([&] {
    std::lock_guard<std::mutex> l(m);
    seen.push_back(0);
  });
  done.get_future().wait();
  std::lock_guard<std::mutex> l(m);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

TEST(SerialQueueTest, SyncFromItsOwnThreadRunsInline) {
  SerialQueue queue("test.sync");
  int value = 0;
  queue.sync([&] { queue.sync([&] { value = 7; }); });
  EXPECT_EQ(value, 7);
}

TEST(SerialQueueTest, DestructionRunsDueWorkDropsDelayedWorkAndMayHappenOnItsOwnThread) {
  std::atomic<int> ran{0};
  {
    SerialQueue queue("test.drain");
    queue.async([] { std::this_thread::sleep_for(10ms); });
    for (int i = 0; i < 10; ++i) queue.async([&] { ran++; });
    queue.asyncAfter(10s, [&] { ran += 100; });
  }
  EXPECT_EQ(ran.load(), 10);

  // Destroyed while its thread sleeps until delayed work is due: the wait must not read the due time
  // from the entry the destructor drops (the sanitizer build sees a use after free).
  {
    SerialQueue queue("test.waiting");
    queue.asyncAfter(10s, [&] { ran += 1000; });
    queue.sync([] {});
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(ran.load(), 10);

  // The last owner lets go on the queue's own thread: no self-join, no crash.
  auto* queue = new SerialQueue("test.self");
  std::promise<void> deleted;
  queue->async([queue, &deleted] {
    delete queue;
    deleted.set_value();
  });
  EXPECT_EQ(deleted.get_future().wait_for(5s), std::future_status::ready);
}

// Work that destroys its own queue may run the moment the poster lets go of the queue's lock; the poster
// must not read the queue after that. Posted from another thread while the queue is busy and while it
// sleeps, now and delayed; the sanitizer builds see any read of the freed queue.
TEST(SerialQueueTest, WorkMayDestroyItsQueueAsSoonAsItIsPosted) {
  for (int i = 0; i < 50; ++i) {
    auto* queue = new SerialQueue("test.handover");
    std::promise<void> deleted;
    std::atomic<bool> busy{i % 2 == 0};
    queue->async([&busy] {
      while (busy.load()) std::this_thread::yield();
    });
    std::thread poster([&] {
      busy = false;
      auto destroy = [queue, &deleted] {
        delete queue;
        deleted.set_value();
      };
      if (i % 4 < 2) {
        queue->async(destroy);
      } else {
        queue->asyncAfter(1ms, destroy);
      }
    });
    ASSERT_EQ(deleted.get_future().wait_for(5s), std::future_status::ready);
    poster.join();
  }
}

}  // namespace
}  // namespace brevanta
