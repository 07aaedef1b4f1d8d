#include "platform/timer.h"

#include <atomic>
#include <mutex>

namespace brevanta {

struct Timer::State {
  SerialQueue* queue = nullptr;
  std::chrono::nanoseconds interval{};
  std::function<void()> handler;
  // Held while the handler runs, so that cancel() from another thread waits for a fire in progress.
  std::mutex fireLock;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> started{false};
};

namespace {

void schedule(const std::shared_ptr<Timer::State>& s) {
  std::weak_ptr<Timer::State> weak = s;
  s->queue->asyncAfter(s->interval, [weak] {
    auto st = weak.lock();
    if (!st) return;
    {
      std::lock_guard<std::mutex> lock(st->fireLock);
      if (st->cancelled.load()) return;
      st->handler();
    }
    if (!st->cancelled.load()) schedule(st);
  });
}

}  // namespace

Timer::Timer(SerialQueue& queue, std::chrono::nanoseconds interval, std::function<void()> handler)
    : state_(std::make_shared<State>()) {
  state_->queue = &queue;
  state_->interval = interval > std::chrono::nanoseconds::zero() ? interval : std::chrono::milliseconds(1);
  state_->handler = std::move(handler);
}

Timer::~Timer() { cancel(); }

void Timer::start() {
  if (state_->cancelled.load() || state_->started.exchange(true)) return;
  schedule(state_);
}

void Timer::cancel() {
  if (state_->cancelled.exchange(true)) return;
  // On the timer's own queue no fire can be in progress except the caller itself.
  if (!state_->queue->isCurrent()) {
    std::lock_guard<std::mutex> lock(state_->fireLock);
  }
}

bool Timer::isCancelled() const { return state_->cancelled.load(); }

}  // namespace brevanta
