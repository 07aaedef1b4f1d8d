/*
 * Checks the order and the thread in which releaseOnThread drops its references. Custom deleters
 * note each release in a shared record, and the test waits on that record's condition variable
 * before comparing.
 */
#include "janus/release_on_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brevanta::janus {
namespace {

using namespace std::chrono_literals;

struct Releases {
  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::string> order;
  std::vector<std::thread::id> threads;

  // The deleter keeps a pointer to this record, so the record must outlive every object it is
  // given to.
  auto deleter(std::string name) {
    return [this, name](auto* object) {
      delete object;
      // Wakes the test under the lock: once the test sees the last release it returns and this record
      // is gone.
      std::lock_guard lock(mutex);
      order.push_back(name);
      threads.push_back(std::this_thread::get_id());
      done.notify_all();
    };
  }
};

TEST(ReleaseOnThreadTest, DropsAudioThenVideoThenTheConnectionOffTheCallersThread) {
  Releases releases;
  std::shared_ptr<rtc::PeerConnection> peer(new rtc::PeerConnection(), releases.deleter("peer"));
  std::shared_ptr<rtc::Track> video(new rtc::Track(rtc::Description::Video("video"), {}), releases.deleter("video"));
  std::shared_ptr<rtc::Track> audio(new rtc::Track(rtc::Description::Audio("audio"), {}), releases.deleter("audio"));
  peer->close();
  releaseOnThread(std::move(peer), std::move(video), std::move(audio));
  std::unique_lock lock(releases.mutex);
  // The predicate also covers releases that finished before the wait began; the limit turns a lost
  // release into a failure instead of a hang.
  ASSERT_TRUE(releases.done.wait_for(lock, 10s, [&] { return releases.order.size() == 3; }));
  EXPECT_EQ(releases.order, (std::vector<std::string>{"audio", "video", "peer"}));
  for (const auto& thread : releases.threads) {
    EXPECT_NE(thread, std::this_thread::get_id());
    // Being off the caller's thread is not enough: all three must go on the same one.
    EXPECT_EQ(thread, releases.threads[0]);
  }
}

TEST(ReleaseOnThreadTest, AcceptsMissingTracks) {
  Releases releases;
  std::shared_ptr<rtc::PeerConnection> peer(new rtc::PeerConnection(), releases.deleter("peer"));
  releaseOnThread(std::move(peer), nullptr, nullptr);
  std::unique_lock lock(releases.mutex);
  // A null track has no deleter to run, so the connection's is the only entry to wait for.
  ASSERT_TRUE(releases.done.wait_for(lock, 10s, [&] { return releases.order.size() == 1; }));
}

}  // namespace
}  // namespace brevanta::janus
