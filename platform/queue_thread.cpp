/*
 * Runs a MainQueue on a dedicated thread that sleeps until the next task is due or a wakeup sets
 * the posted flag. The mutex guards only the two flags; tasks run with it released, so a wakeup
 * can take it meanwhile.
 */
#include "platform/queue_thread.h"

#include <pthread.h>

namespace brevanta {

QueueThread::QueueThread(std::string name) {
  queue_.setWakeup([this] {
    {
      std::lock_guard<std::mutex> lock(m_);
      posted_ = true;
    }
    cv_.notify_one();
  });
  thread_ = std::thread([this, name = std::move(name)] {
    // Linux refuses thread names longer than 15 characters.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    run();
  });
}

QueueThread::~QueueThread() {
  {
    std::lock_guard<std::mutex> lock(m_);
    stopping_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void QueueThread::run() {
  std::unique_lock<std::mutex> lock(m_);
  while (!stopping_) {
    // Cleared before the queue is run: a wakeup during runDue or nextDue sets it again, and the
    // loop goes round instead of sleeping on an outdated due time.
    posted_ = false;
    lock.unlock();
    queue_.runDue();
    const auto next = queue_.nextDue();
    lock.lock();
    if (stopping_ || posted_) continue;
    if (!next) {
      cv_.wait(lock, [this] { return stopping_ || posted_; });
    } else {
      const auto wait = std::chrono::nanoseconds(*next - queue_.clock().nowNanos());
      if (wait.count() > 0) cv_.wait_for(lock, wait, [this] { return stopping_ || posted_; });
    }
  }
}

}  // namespace brevanta
