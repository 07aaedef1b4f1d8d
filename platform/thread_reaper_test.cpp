#include "platform/thread_reaper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

namespace brevanta {
namespace {

using namespace std::chrono_literals;

// A worker that owns its own thread and ends by tearing its owner down, as a connection destroyed from
// inside its own callback does.
struct SelfEndingWorker {
  std::thread thread;
};

TEST(ThreadReaper, ExitWaitsForAThreadThatHandedItselfOver) {
  std::atomic<bool> finished{false};
  std::promise<void> handedOver;
  std::promise<void> ownerReady;
  auto* worker = new SelfEndingWorker;
  worker->thread = std::thread([&, worker, ready = ownerReady.get_future()]() mutable {
    ready.wait();
    joinWhenDone(std::move(worker->thread));
    delete worker;
    handedOver.set_value();
    std::this_thread::sleep_for(100ms);  // still tearing down when the process wants to leave
    finished = true;
  });
  ownerReady.set_value();
  handedOver.get_future().wait();
  joinHandedThreads();
  EXPECT_TRUE(finished);
}

TEST(ThreadReaper, ExitWaitsWhileAnOwnerHoldsIt) {
  std::atomic<bool> finished{false};
  auto hold = std::make_unique<ExitHold>();
  std::thread owner([&finished, hold = std::move(hold)]() mutable {
    std::this_thread::sleep_for(100ms);  // still tearing down, thread not yet handed over
    finished = true;
    hold.reset();
  });
  joinHandedThreads();
  EXPECT_TRUE(finished);
  owner.join();
}

TEST(ThreadReaper, JoinsManyAndIgnoresAnEmptyThread) {
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    joinWhenDone(std::thread([&done, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(i % 4));
      ++done;
    }));
  }
  joinWhenDone(std::thread());
  joinHandedThreads();
  EXPECT_EQ(done.load(), 20);
}

}  // namespace
}  // namespace brevanta
