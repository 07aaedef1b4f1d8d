// Consent to send on the selected ICE pair (RFC 7675), kept by our own checks.
//
// A check goes out every 5 s on average (drawn from 4-6 s), each a new transaction, retransmitted at
// 0.5, 1 and 2 s while no answer came and the next check is not yet due. Consent lasts 30 s from the
// last answer to any check sent within those 30 s, so a loss of many datagrams in a row costs nothing.
// The clock is the caller's; the class only decides what goes out when.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace brevanta::rtc {

class ConsentFreshness {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{5000};
  static constexpr std::chrono::milliseconds kFirstRetransmit{500};
  static constexpr std::chrono::seconds kLifetime{30};

  // `uniform` draws from [0, 1): the spread of the check interval.
  explicit ConsentFreshness(std::function<double()> uniform);

  struct Send {
    uint32_t check;  // the check's number; the same number again is a retransmission
    bool fresh;      // a new transaction
  };
  struct Step {
    std::vector<Send> send;
    std::vector<uint32_t> forget;  // checks that no answer can refresh consent any more
  };

  // Consent is fresh at `now` (the pair was just selected); the first check follows an interval later.
  void start(Clock::time_point now);
  bool started() const { return started_; }
  // What is due at `now`.
  Step poll(Clock::time_point now);
  // An authenticated answer to `check` arrived at `now`. Unknown checks change nothing.
  void answered(uint32_t check, Clock::time_point now);
  bool expired(Clock::time_point now) const;
  // When poll() or expired() next has something to say.
  Clock::time_point nextWake() const;

private:
  struct Check {
    uint32_t number;
    Clock::time_point sent;
    Clock::time_point resendAt;
    Clock::duration rto;
    bool retransmitting;
  };
  Clock::duration drawInterval();

  std::function<double()> uniform_;
  bool started_ = false;
  Clock::time_point lastAnswer_{};
  Clock::time_point nextCheck_{};
  uint32_t nextNumber_ = 1;
  std::vector<Check> checks_;
};

}  // namespace brevanta::rtc
