// Turns a publisher's peer-connection states into up/down reports for its owner. A disconnection is
// given a grace period to heal (ICE often recovers on its own) before it is reported as down.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "rtc/peer_connection.h"

namespace brevanta::janus {

class ConnectionGrace {
public:
  using Report = std::function<void(bool up)>;
  // The owner's report while the owner still exists and wants reports; empty otherwise. Asked again
  // when a grace period ends, so a late expiry never reaches an owner that is gone.
  using ReportSource = std::function<Report()>;
  // Runs `expire` once `seconds` have passed. The default sleeps on a detached thread of its own.
  using Delay = std::function<void(int32_t seconds, std::function<void()> expire)>;

  explicit ConnectionGrace(int32_t graceSeconds, ReportSource source, Delay delay = detachedDelay);

  // Connected reports up; Failed and Closed report down; Disconnected reports down only when no other
  // state (a second Disconnected included) follows within the grace. A grace of 0 or less ignores
  // Disconnected.
  void onState(rtc::PeerConnection::State state);

  static void detachedDelay(int32_t seconds, std::function<void()> expire);

private:
  const int32_t graceSeconds_;
  const ReportSource source_;
  const Delay delay_;
  // Shared with every pending expiry: each state that matters moves it on, and an expiry fires only
  // when no such state came after the one that started it.
  const std::shared_ptr<std::atomic<uint32_t>> generation_ = std::make_shared<std::atomic<uint32_t>>(0);
};

}  // namespace brevanta::janus
