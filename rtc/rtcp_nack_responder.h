#pragma once
// Keeps the last sent RTP packets and sends them again when the receiver names them in a generic
// NACK. Retransmissions go out unchanged (same SSRC and sequence number: no rtx stream is agreed).
// What is kept is the last `maxStored` packets, and beyond that every packet younger than `minAge`: at a
// high bitrate a key picture alone runs to more packets than the count, and its repair must not fail for
// want of them.

#include <chrono>
#include <deque>
#include <map>
#include <mutex>

#include "platform/clock.h"
#include "rtc/media_handler.h"

namespace brevanta::rtc {

class RtcpNackResponder final : public MediaHandler {
 public:
  static constexpr size_t kDefaultMaxStored = 512;

  // Never more than 32768 packets: half the sequence space, so a number is never held twice.
  static constexpr size_t kMaxStored = 32768;

  explicit RtcpNackResponder(size_t maxStored = kDefaultMaxStored,
                             std::chrono::nanoseconds minAge = std::chrono::nanoseconds::zero(),
                             const Clock& clock = Clock::system());

  void outgoing(message_vector& messages, const message_callback& send) override;
  void incoming(message_vector& messages, const message_callback& send) override;

 private:
  struct Stored {
    uint32_t ssrc;
    message_ptr packet;
    int64_t sentAt;
  };

  const size_t maxStored_;
  const int64_t minAgeNanos_;
  const Clock& clock_;
  std::mutex mutex_;
  std::map<uint16_t, Stored> bySequence_;
  std::deque<uint16_t> order_;  // oldest first
};

}  // namespace brevanta::rtc
