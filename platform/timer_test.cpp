/*
 * Checks the repeating timer on a real serial queue with short sleeps: it fires on that queue, and
 * no handler runs after cancel() or destruction. The queue is declared before the timer, so the
 * timer is destroyed first and the queue outlives it. The counters are atomic because handlers
 * write them while the test thread reads them.
 */
#include "platform/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace brevanta {
namespace {

using namespace std::chrono_literals;

TEST(TimerTest, RepeatsOnItsQueueUntilCancelledAndNeverAfter) {
  SerialQueue queue("test.timer");
  std::atomic<int> fires{0};
  std::atomic<bool> onQueue{true};
  Timer timer(queue, 5ms, [&] {
    if (!queue.isCurrent()) onQueue = false;
    fires++;
  });
  EXPECT_EQ(fires.load(), 0);  // nothing before start
  timer.start();
  while (fires.load() < 3) std::this_thread::sleep_for(1ms);
  timer.cancel();
  const int atCancel = fires.load();
  std::this_thread::sleep_for(40ms);
  // Lets work already on the queue finish before the count is compared.
  queue.sync([] {});
  EXPECT_EQ(fires.load(), atCancel);
  EXPECT_TRUE(onQueue);
  EXPECT_TRUE(timer.isCancelled());
}

TEST(TimerTest, CancelWaitsForAFireInProgress) {
  SerialQueue queue("test.timer.wait");
  std::atomic<bool> inHandler{false};
  std::atomic<bool> handlerDone{false};
  Timer timer(queue, 1ms, [&] {
    inHandler = true;
    std::this_thread::sleep_for(30ms);
    handlerDone = true;
  });
  timer.start();
  while (!inHandler) std::this_thread::sleep_for(1ms);
  // Comes early in a 30 ms handler, so a cancel() that did not wait would leave handlerDone false
  // here.
  timer.cancel();
  EXPECT_TRUE(handlerDone);
}

TEST(TimerTest, CancelFromItsOwnHandlerAndDestructionCancel) {
  SerialQueue queue("test.timer.self");
  std::atomic<int> fires{0};
  Timer* self = nullptr;
  Timer timer(queue, 2ms, [&] {
    fires++;
    self->cancel();
  });
  // Set before start(), as the handler follows the pointer.
  self = &timer;
  timer.start();
  while (fires.load() == 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  queue.sync([] {});
  EXPECT_EQ(fires.load(), 1);

  std::atomic<int> other{0};
  {
    Timer scoped(queue, 1ms, [&] { other++; });
    scoped.start();
    while (other.load() == 0) std::this_thread::sleep_for(1ms);
  }
  const int atDestruction = other.load();
  std::this_thread::sleep_for(20ms);
  queue.sync([] {});
  EXPECT_EQ(other.load(), atDestruction);
}

}  // namespace
}  // namespace brevanta
