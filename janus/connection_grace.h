// Turns a publisher's peer-connection states into up/down reports for its owner. A disconnection is
// given a grace period to heal (ICE often recovers on its own) before it is reported as down.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "rtc/peer_connection.h"

namespace brevanta::janus {

class ConnectionGrace {
public:
  using Report = std::function<void(bool up)>;
  // The owner's report while the owner still exists and wants reports; empty otherwise. Asked again
  // when a grace period ends, so a late expiry never reaches an owner that is gone.
  using ReportSource = std::function<Report()>;
  // Runs `expire` once `seconds` have passed. Without one, each grace waits on a thread of its own, which
  // ends as soon as a later state makes it moot or nobody listens any more, and which the thread reaper
  // joins: a pending grace never holds up its owner, nor the exit for long.
  using Delay = std::function<void(int32_t seconds, std::function<void()> expire)>;

  explicit ConnectionGrace(int32_t graceSeconds, ReportSource source, Delay delay = {});

  // Connected reports up; Failed and Closed report down; Disconnected reports down only when no other
  // state (a second Disconnected included) follows within the grace. A grace of 0 or less ignores
  // Disconnected.
  void onState(rtc::PeerConnection::State state);

private:
  struct Shared {
    std::atomic<uint32_t> generation{0};
    std::mutex mutex;  // only for the waits
    std::condition_variable changed;
  };
  uint32_t nextGeneration();
  void waitOnThread(uint32_t mine) const;

  const int32_t graceSeconds_;
  const ReportSource source_;
  const Delay delay_;
  // Shared with every pending expiry: each state that matters moves it on, and an expiry fires only
  // when no such state came after the one that started it.
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace brevanta::janus
