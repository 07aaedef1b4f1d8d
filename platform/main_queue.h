// The main thread's work queue. Other threads post to it and never wait on it. The application drives it
// from its event loop (through the wake-up hook); command-line programs and tests drive it by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/clock.h"

namespace brevanta {

class MainQueue {
public:
  using Task = std::function<void()>;
  using TaskId = uint64_t;

  explicit MainQueue(const Clock& clock = Clock::system());

  // The queue the program's main thread drives.
  static MainQueue& shared();

  TaskId post(Task task);
  TaskId postAfter(std::chrono::nanoseconds delay, Task task);
  // A cancelled task never runs; cancelling one that ran or is unknown does nothing.
  void cancel(TaskId id);

  // Runs every task that is due now, in due order; tasks posted meanwhile for now run too.
  // Returns how many ran.
  size_t runDue();
  // Monotonic nanoseconds at which the earliest pending task is due.
  std::optional<int64_t> nextDue() const;
  // Drives the queue on the calling thread until `done` returns true or `timeout` passes (on the
  // queue's clock for waits; a fake clock is never waited on). Returns `done()`.
  bool runUntil(const std::function<bool()>& done, std::chrono::nanoseconds timeout);

  // Called (from any thread, outside the queue's lock) whenever a task is posted, so that an event
  // loop can schedule runDue(). Set it before other threads start posting.
  void setWakeup(std::function<void()> wakeup);

  const Clock& clock() const { return clock_; }

private:
  const Clock& clock_;
  mutable std::mutex m_;
  // (due, sequence) -> (id, task)
  std::map<std::pair<int64_t, uint64_t>, std::pair<TaskId, Task>> tasks_;
  std::map<TaskId, std::pair<int64_t, uint64_t>> index_;
  uint64_t sequence_ = 0;
  TaskId nextId_ = 1;
  std::function<void()> wakeup_;
  std::condition_variable_any posted_;
};

}  // namespace brevanta
