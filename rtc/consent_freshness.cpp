#include "rtc/consent_freshness.h"

#include <algorithm>
#include <utility>

namespace brevanta::rtc {

ConsentFreshness::ConsentFreshness(std::function<double()> uniform) : uniform_(std::move(uniform)) {}

ConsentFreshness::Clock::duration ConsentFreshness::drawInterval() {
  const double u = uniform_ ? std::clamp(uniform_(), 0.0, 1.0) : 0.5;
  return std::chrono::duration_cast<Clock::duration>(kInterval * (0.8 + 0.4 * u));
}

void ConsentFreshness::start(Clock::time_point now) {
  started_ = true;
  lastAnswer_ = now;
  nextCheck_ = now + drawInterval();
  checks_.clear();
}

ConsentFreshness::Step ConsentFreshness::poll(Clock::time_point now) {
  Step step;
  if (!started_) return step;
  // An answer to a check older than the lifetime could only prove consent that has run out already.
  std::erase_if(checks_, [&](const Check& c) {
    if (now - c.sent < kLifetime) return false;
    step.forget.push_back(c.number);
    return true;
  });
  if (now >= nextCheck_) {
    // Only the newest check is retransmitted; older ones may still be answered.
    for (Check& c : checks_) c.retransmitting = false;
    checks_.push_back({nextNumber_, now, now + kFirstRetransmit, kFirstRetransmit, true});
    step.send.push_back({nextNumber_, true});
    ++nextNumber_;
    nextCheck_ = now + drawInterval();
  }
  for (Check& c : checks_) {
    if (!c.retransmitting || now < c.resendAt) continue;
    c.rto *= 2;
    c.resendAt = now + c.rto;
    // A retransmission that would land after the next check adds nothing the next check does not.
    if (c.resendAt >= nextCheck_) c.retransmitting = false;
    step.send.push_back({c.number, false});
  }
  return step;
}

void ConsentFreshness::answered(uint32_t check, Clock::time_point now) {
  auto it = std::find_if(checks_.begin(), checks_.end(), [&](const Check& c) { return c.number == check; });
  if (it == checks_.end()) return;
  lastAnswer_ = std::max(lastAnswer_, now);
  // The answered check and every older one are settled; a newer check still waiting keeps its turn.
  for (Check& c : checks_) {
    if (c.sent <= it->sent) c.retransmitting = false;
  }
}

bool ConsentFreshness::expired(Clock::time_point now) const { return started_ && now - lastAnswer_ >= kLifetime; }

ConsentFreshness::Clock::time_point ConsentFreshness::nextWake() const {
  Clock::time_point wake = std::min(nextCheck_, lastAnswer_ + kLifetime);
  for (const Check& c : checks_) {
    if (c.retransmitting) wake = std::min(wake, c.resendAt);
    wake = std::min(wake, c.sent + kLifetime);
  }
  return wake;
}

}  // namespace brevanta::rtc
