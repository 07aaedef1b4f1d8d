// A named thread that runs submitted work one item at a time, in order.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace brevanta {

class SerialQueue {
public:
  using Task = std::function<void()>;

  explicit SerialQueue(std::string name);
  // Runs the work that is already due, drops delayed work, then ends the thread. When destroyed on its
  // own thread, the thread finishes the current item and exits on its own (never a self-join).
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& name() const;
  void async(Task task);
  void asyncAfter(std::chrono::nanoseconds delay, Task task);
  // Runs `task` on the queue and waits for it; runs it inline when called on the queue itself.
  void sync(const Task& task);
  bool isCurrent() const;

  struct State;  // opaque; public only so that the implementation's helpers can name it

private:
  std::shared_ptr<State> state_;
};

}  // namespace brevanta
