#include "platform/serial_queue.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/thread_reaper.h"

namespace brevanta {

struct SerialQueue::State {
  std::string name;
  std::mutex m;
  std::condition_variable cv;
  std::deque<Task> ready;
  // Delayed work ordered by due time, then by submission order.
  std::multimap<std::chrono::steady_clock::time_point, Task> delayed;
  bool stopping = false;
  std::thread::id threadId;
  std::thread thread;
};

namespace {

void runLoop(const std::shared_ptr<SerialQueue::State>& s);

}  // namespace

SerialQueue::SerialQueue(std::string name) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  std::shared_ptr<State> s = state_;
  std::unique_lock<std::mutex> lock(s->m);
  s->thread = std::thread([s] { runLoop(s); });
  s->threadId = s->thread.get_id();
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> lock(state_->m);
    state_->stopping = true;
    state_->delayed.clear();
  }
  state_->cv.notify_all();
  joinOrHandOver(std::move(state_->thread));
}

const std::string& SerialQueue::name() const { return state_->name; }

// The wake-up happens under the lock: once it is released the task may run and destroy this queue, so
// nothing after the unlock may read the queue's members.
void SerialQueue::async(Task task) {
  std::lock_guard<std::mutex> lock(state_->m);
  if (state_->stopping) return;
  state_->ready.push_back(std::move(task));
  state_->cv.notify_one();
}

void SerialQueue::asyncAfter(std::chrono::nanoseconds delay, Task task) {
  if (delay <= std::chrono::nanoseconds::zero()) {
    async(std::move(task));
    return;
  }
  std::lock_guard<std::mutex> lock(state_->m);
  if (state_->stopping) return;
  state_->delayed.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  state_->cv.notify_one();
}

void SerialQueue::sync(const Task& task) {
  if (isCurrent()) {
    task();
    return;
  }
  std::promise<void> done;
  auto future = done.get_future();
  async([&task, &done] {
    task();
    done.set_value();
  });
  future.wait();
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == state_->threadId; }

namespace {

void runLoop(const std::shared_ptr<SerialQueue::State>& s) {
  {
    // Wait until the constructor has recorded the thread id.
    std::lock_guard<std::mutex> lock(s->m);
  }
  pthread_setname_np(pthread_self(), s->name.substr(0, 15).c_str());
  std::unique_lock<std::mutex> lock(s->m);
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    while (!s->delayed.empty() && s->delayed.begin()->first <= now) {
      s->ready.push_back(std::move(s->delayed.begin()->second));
      s->delayed.erase(s->delayed.begin());
    }
    if (!s->ready.empty()) {
      SerialQueue::Task task = std::move(s->ready.front());
      s->ready.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // captured state is released outside the lock
      lock.lock();
      continue;
    }
    if (s->stopping) return;
    if (s->delayed.empty()) {
      s->cv.wait(lock);
    } else {
      // A copy: wait_until reads the time again after waking, and by then the destructor may have
      // cleared the map that holds it.
      const auto due = s->delayed.begin()->first;
      s->cv.wait_until(lock, due);
    }
  }
}

}  // namespace

}  // namespace brevanta
