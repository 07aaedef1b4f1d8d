/*
 * Checks that queued tasks run through Qt's event loop: posts from other threads, delayed and
 * cancelled tasks, and posts around the pump's end. Each test creates the application, then the
 * queue, then the pump, so the pump is destroyed while the queue it refers to still exists.
 */
#include "ui/main_queue_pump.h"

#include "ui/gui_test_support.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace brevanta {
namespace {

using testing::guiApp;

// Runs Qt's event loop (never the queue by hand) until `done` or two seconds.
bool runLoopUntil(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 2000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
  // Asked again, so a condition met in the last pass still counts.
  return done();
}

TEST(MainQueuePump, TasksPostedFromOtherThreadsRunOnTheMainThreadFromQtsLoop) {
  guiApp();
  MainQueue queue;
  MainQueuePump pump(queue);
  const auto mainThread = std::this_thread::get_id();
  std::atomic<int> ran{0};
  std::atomic<bool> onMain{true};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t)
    posters.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        queue.post([&] {
          if (std::this_thread::get_id() != mainThread) onMain = false;
          ++ran;
        });
    });
  // The main thread handles no events while it joins, so all 4 x 50 = 200 posts are made before
  // the loop runs.
  for (auto& p : posters) p.join();
  EXPECT_TRUE(runLoopUntil([&] { return ran == 200; }));
  EXPECT_TRUE(onMain);
}

TEST(MainQueuePump, DelayedTasksRunWhenDueAndNotBefore) {
  guiApp();
  MainQueue queue;
  MainQueuePump pump(queue);
  QElapsedTimer timer;
  // Started before the post, so a reading under 60 means the task ran early.
  timer.start();
  qint64 ranAfter = -1;
  queue.postAfter(std::chrono::milliseconds(60), [&] { ranAfter = timer.elapsed(); });
  bool cancelledRan = false;
  auto id = queue.postAfter(std::chrono::milliseconds(20), [&] { cancelledRan = true; });
  queue.cancel(id);
  EXPECT_TRUE(runLoopUntil([&] { return ranAfter >= 0; }));
  EXPECT_GE(ranAfter, 60);
  EXPECT_FALSE(cancelledRan);
}

TEST(MainQueuePump, APostAfterThePumpIsGoneIsHarmless) {
  guiApp();
  MainQueue queue;
  bool ran = false;
  {
    MainQueuePump pump(queue);
    // No events are handled in this block, so the pump is gone before its queued drain can run
    // this task.
    queue.post([&] { ran = true; });
  }
  std::thread late([&] { queue.post([] {}); });
  late.join();
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);  // nobody drives the queue any more; the task waits there
  EXPECT_EQ(queue.runDue(), 2u);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace brevanta
