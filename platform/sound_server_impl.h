// Inside the sound-server layer: the connection's state, shared by the connection and its streams.
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "platform/serial_queue.h"
#include "platform/sound_server.h"

namespace brevanta {

struct SoundServer::Impl {
  SoundRole role = SoundRole::control;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  std::unique_ptr<SerialQueue> events;

  // `m` is a leaf lock: taken inside libpulse's loop lock by callbacks, never the other way round.
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  bool lost = false;
  bool lostReported = false;
  std::string lostReason;
  std::function<void(const std::string&)> onLost;
  std::atomic<std::chrono::milliseconds> timeout{std::chrono::milliseconds(3000)};

  // Loop thread only.
  Changes changes;
  SoundSnapshot last;
  bool haveLast = false;
  std::unique_ptr<SoundSnapshot> building;
  bool buildAgain = false;

  bool inLoop() const { return loop && pa_threaded_mainloop_in_thread(loop); }

  // Runs one server request started by `start` (under the loop lock) and waits until `done` is set by
  // its callback, the connection is lost or the time is up; an unanswered request is cancelled.
  template <class Start>
  bool run(bool& done, Start start) {
    if (!loop || inLoop()) return false;
    pa_threaded_mainloop_lock(loop);
    pa_operation* op = nullptr;
    if (pa_context_get_state(context) == PA_CONTEXT_READY) op = start(context);
    pa_threaded_mainloop_unlock(loop);
    if (!op) return false;
    bool finished;
    {
      std::unique_lock<std::mutex> l(m);
      cv.wait_for(l, timeout.load(), [&] { return done || lost; });
    }
    pa_threaded_mainloop_lock(loop);
    {
      std::lock_guard<std::mutex> l(m);
      finished = done;
    }
    // Under the loop lock a cancelled request's callback is neither running nor ever called.
    if (!finished) pa_operation_cancel(op);
    pa_operation_unref(op);
    pa_threaded_mainloop_unlock(loop);
    return finished;
  }

  void finish(bool& done) {
    std::lock_guard<std::mutex> l(m);
    done = true;
    cv.notify_all();
  }

  void post(std::function<void()> task) { events->async(std::move(task)); }
};

}  // namespace brevanta
