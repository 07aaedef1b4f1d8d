// What the compression and decompression sessions share: one job slot, a busy flag and one worker
// thread, all under one mutex, and the way they wait for it and stop it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/thread_reaper.h"

namespace brevanta {

template <typename Job, typename Output>
struct CodecWorker {
  mutable std::mutex m;
  std::condition_variable cv;
  std::optional<Job> waiting;
  bool busy = false;
  bool stopping = false;
  Output output;
  std::thread worker;

  bool onWorker() const { return worker.get_id() == std::this_thread::get_id(); }

  // Until the slot is empty and the worker idle, or the session stops. On the worker it returns at once.
  void waitUntilIdle() {
    std::unique_lock lock(m);
    if (onWorker()) return;
    cv.wait(lock, [&] { return stopping || (!waiting && !busy); });
  }

  // Nothing reaches `output` once this returns, unless it is called from inside `output` itself.
  void stop() {
    std::thread ending;
    {
      std::lock_guard lock(m);
      stopping = true;
      output = nullptr;
      ending = std::move(worker);
    }
    cv.notify_all();
    joinOrHandOver(std::move(ending));
  }
};

}  // namespace brevanta
