#pragma once
// Keeps the last sent RTP packets and sends them again when the receiver names them in a generic
// NACK. Retransmissions go out unchanged (same SSRC and sequence number: no rtx stream is agreed).

#include <deque>
#include <map>
#include <mutex>

#include "rtc/media_handler.h"

namespace brevanta::rtc {

class RtcpNackResponder final : public MediaHandler {
 public:
  static constexpr size_t kDefaultMaxStored = 512;

  // Up to 32768 packets: half the sequence space, so a number is never held twice.
  explicit RtcpNackResponder(size_t maxStored = kDefaultMaxStored);

  void outgoing(message_vector& messages, const message_callback& send) override;
  void incoming(message_vector& messages, const message_callback& send) override;

 private:
  struct Stored {
    uint32_t ssrc;
    message_ptr packet;
  };

  const size_t maxStored_;
  std::mutex mutex_;
  std::map<uint16_t, Stored> bySequence_;
  std::deque<uint16_t> order_;  // oldest first
};

}  // namespace brevanta::rtc
