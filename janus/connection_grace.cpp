/*
 * Reports a connection up or down at once, except for a disconnection, whose report waits out a
 * delay. A pending expiry is never cancelled directly: it carries the generation number it was
 * started with and stays silent if that is no longer the latest. Expiries hold the shared state
 * and a copy of the source, not the tracker, so they may outlive it.
 */
#include "janus/connection_grace.h"

#include <chrono>
#include <thread>
#include <utility>

#include "platform/thread_reaper.h"

namespace brevanta::janus {

ConnectionGrace::ConnectionGrace(int32_t graceSeconds, ReportSource source, Delay delay)
    : graceSeconds_(graceSeconds), source_(std::move(source)), delay_(std::move(delay)) {}

uint32_t ConnectionGrace::nextGeneration() {
  uint32_t value;
  {
    // The lock closes the gap between a waiter's check and its sleep; without it the notify could
    // fall in between and be missed.
    std::lock_guard lock(shared_->mutex);
    value = shared_->generation.fetch_add(1) + 1;
  }
  shared_->changed.notify_all();
  return value;
}

void ConnectionGrace::onState(rtc::PeerConnection::State state) {
  using State = rtc::PeerConnection::State;
  const Report report = source_ ? source_() : Report();
  if (!report) return;
  switch (state) {
    case State::Connected:
      nextGeneration();
      report(true);
      break;
    case State::Failed:
    case State::Closed:
      nextGeneration();
      report(false);
      break;
    case State::Disconnected: {
      if (graceSeconds_ <= 0) break;
      const uint32_t mine = nextGeneration();
      if (!delay_) {
        waitOnThread(mine);
        break;
      }
      delay_(graceSeconds_, [shared = shared_, mine, source = source_] {
        if (shared->generation.load() != mine) return;
        if (const Report late = source()) late(false);
      });
      break;
    }
    case State::New:
    case State::Connecting:
      break;
  }
}

void ConnectionGrace::waitOnThread(uint32_t mine) const {
  joinWhenDone(std::thread([shared = shared_, mine, seconds = graceSeconds_, source = source_] {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point due = Clock::now() + std::chrono::seconds(seconds);
    const auto moot = [&] { return shared->generation.load() != mine; };
    std::unique_lock lock(shared->mutex);
    while (!moot()) {
      const Clock::time_point now = Clock::now();
      if (now >= due) {
        // The report runs unlocked, since it may lead back into onState, whose nextGeneration
        // takes this same mutex.
        lock.unlock();
        if (const Report late = source()) late(false);
        return;
      }
      // Once a second: an owner that has gone or stopped will never listen again, so the wait is over.
      if (shared->changed.wait_for(lock, std::min<Clock::duration>(due - now, std::chrono::seconds(1)), moot)) return;
      // The source is the owner's code, so it too is called unlocked; the loop then checks the
      // generation again before it waits.
      lock.unlock();
      const bool listening = static_cast<bool>(source());
      lock.lock();
      if (!listening) return;
    }
  }));
}

}  // namespace brevanta::janus
