// A MainQueue driven by a thread of its own: for work written against the main queue's post, post-after
// and cancel that must not run on the interface's thread (it waits on the sound server).
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/main_queue.h"

namespace brevanta {

class QueueThread {
public:
  explicit QueueThread(std::string name);
  // Drops the tasks not yet due and waits for the one running. Never destroy it on its own thread.
  ~QueueThread();
  QueueThread(const QueueThread&) = delete;
  QueueThread& operator=(const QueueThread&) = delete;

  MainQueue& queue() { return queue_; }
  bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
  void run();

  MainQueue queue_;
  std::mutex m_;
  std::condition_variable cv_;
  bool posted_ = false;  // `m_`
  bool stopping_ = false;  // `m_`
  std::thread thread_;
};

}  // namespace brevanta
