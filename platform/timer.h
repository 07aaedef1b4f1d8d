// A repeating timer whose handler runs on a SerialQueue.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/serial_queue.h"

namespace brevanta {

class Timer {
public:
  // The first fire comes one interval after start(). The queue must outlive the timer.
  Timer(SerialQueue& queue, std::chrono::nanoseconds interval, std::function<void()> handler);
  // Cancels.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void start();
  // Once cancel() returns the handler is not running and never runs again. Safe from the handler itself
  // and from any other code on the timer's queue.
  void cancel();
  bool isCancelled() const;

  struct State;  // opaque; public only so that the implementation's helpers can name it

private:
  std::shared_ptr<State> state_;
};

}  // namespace brevanta
