/*
 * Keeps tasks in a map ordered by due time, with a second map from id to key so that cancelling
 * needs no scan; both change together under one mutex. Posting inserts into both, then signals the
 * condition variable and the hook after unlocking. Draining takes the front task out under the
 * lock but runs it outside, so a task may itself post or cancel.
 */
#include "platform/main_queue.h"

#include <thread>

namespace brevanta {

MainQueue::MainQueue(const Clock& clock) : clock_(clock) {}

MainQueue& MainQueue::shared() {
  static MainQueue queue;
  return queue;
}

MainQueue::TaskId MainQueue::post(Task task) { return postAfter(std::chrono::nanoseconds::zero(), std::move(task)); }

MainQueue::TaskId MainQueue::postAfter(std::chrono::nanoseconds delay, Task task) {
  std::function<void()> wakeup;
  TaskId id;
  {
    std::lock_guard<std::mutex> lock(m_);
    id = nextId_++;
    // The sequence number keeps keys unique and runs equal due times in posting order; a negative
    // delay counts as zero.
    auto key = std::make_pair(clock_.nowNanos() + std::max<int64_t>(0, delay.count()), sequence_++);
    tasks_.emplace(key, std::make_pair(id, std::move(task)));
    index_.emplace(id, key);
    // Copied under the lock so that the hook can be called after its release.
    wakeup = wakeup_;
  }
  posted_.notify_all();
  if (wakeup) wakeup();
  return id;
}

void MainQueue::cancel(TaskId id) {
  Task dropped;
  {
    std::lock_guard<std::mutex> lock(m_);
    auto it = index_.find(id);
    if (it == index_.end()) return;
    auto t = tasks_.find(it->second);
    if (t != tasks_.end()) {
      dropped = std::move(t->second.second);
      tasks_.erase(t);
    }
    index_.erase(it);
  }
  // `dropped` and whatever it captured are released here, outside the lock.
}

size_t MainQueue::runDue() {
  size_t ran = 0;
  for (;;) {
    Task task;
    {
      std::lock_guard<std::mutex> lock(m_);
      // The clock is read afresh on each pass, and a task that keeps posting itself without delay
      // keeps this loop running.
      if (tasks_.empty() || tasks_.begin()->first.first > clock_.nowNanos()) break;
      auto it = tasks_.begin();
      task = std::move(it->second.second);
      index_.erase(it->second.first);
      tasks_.erase(it);
    }
    task();
    ++ran;
  }
  return ran;
}

std::optional<int64_t> MainQueue::nextDue() const {
  std::lock_guard<std::mutex> lock(m_);
  if (tasks_.empty()) return std::nullopt;
  return tasks_.begin()->first.first;
}

bool MainQueue::runUntil(const std::function<bool()>& done, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    runDue();
    if (done()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return done();
    std::unique_lock<std::mutex> lock(m_);
    auto wakeAt = deadline;
    if (!tasks_.empty()) {
      int64_t wait = tasks_.begin()->first.first - clock_.nowNanos();
      // Already due: go round again, which releases the lock that runDue() needs.
      if (wait <= 0) continue;
      wakeAt = std::min(deadline, now + std::chrono::nanoseconds(wait));
    }
    // Short slices keep a condition that other threads change (without posting) responsive.
    posted_.wait_until(lock, std::min(wakeAt, now + std::chrono::milliseconds(10)));
  }
}

void MainQueue::setWakeup(std::function<void()> wakeup) {
  std::lock_guard<std::mutex> lock(m_);
  wakeup_ = std::move(wakeup);
}

}  // namespace brevanta
