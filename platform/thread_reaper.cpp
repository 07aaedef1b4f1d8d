#include "platform/thread_reaper.h"

#include <openssl/crypto.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace brevanta {
namespace {

class Reaper {
 public:
  Reaper() : worker_([this] { run(); }) { worker_.detach(); }

  void add(std::thread thread) {
    {
      std::lock_guard lock(m_);
      waiting_.push_back(std::move(thread));
    }
    changed_.notify_all();
  }

  void hold() {
    std::lock_guard lock(m_);
    ++holds_;
  }

  void release() {
    {
      std::lock_guard lock(m_);
      --holds_;
    }
    changed_.notify_all();
  }

  void drain() {
    std::unique_lock lock(m_);
    changed_.wait(lock, [this] { return waiting_.empty() && joining_ == 0 && holds_ == 0; });
  }

 private:
  void run() {
    std::unique_lock lock(m_);
    for (;;) {
      changed_.wait(lock, [this] { return !waiting_.empty(); });
      std::thread next = std::move(waiting_.front());
      waiting_.pop_front();
      ++joining_;
      lock.unlock();
      next.join();
      lock.lock();
      --joining_;
      changed_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable changed_;
  std::deque<std::thread> waiting_;
  size_t joining_ = 0;  // taken off waiting_, join not yet returned
  size_t holds_ = 0;
  std::thread worker_;
};

// Made on first use and never destroyed: its worker waits for good, and threads may still be handed
// over while the process exits.
std::atomic<Reaper*> g_reaper{nullptr};

Reaper& reaper() {
  static Reaper* const instance = [] {
    auto* r = new Reaper;
    g_reaper.store(r);
    return r;
  }();
  return *instance;
}

// Exit handlers run in the reverse order of their registration. OpenSSL frees the state it keeps for a
// thread when that thread ends, but not once its own exit handler has torn the library down, so the
// library is initialised (and its handler registered) before ours: ours then runs first.
const bool g_exitWaits = [] {
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  return std::atexit(joinHandedThreads) == 0;
}();

}  // namespace

void joinWhenDone(std::thread thread) {
  if (thread.joinable()) reaper().add(std::move(thread));
}

void joinOrHandOver(std::thread thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    joinWhenDone(std::move(thread));
  } else {
    thread.join();
  }
}

ExitHold::ExitHold() { reaper().hold(); }
ExitHold::~ExitHold() { reaper().release(); }

void joinHandedThreads() {
  if (Reaper* r = g_reaper.load()) r->drain();
}

}  // namespace brevanta
