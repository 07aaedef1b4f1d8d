#pragma once
// Sends a sender report with the stream's CNAME for the packets it sees leave, at most once a
// second, so the receiver can map RTP time to wall-clock time (lip sync) and count what it lost.

#include <memory>
#include <mutex>

#include "platform/clock.h"
#include "rtc/media_handler.h"
#include "rtc/rtp_packetizer.h"

namespace brevanta::rtc {

class RtcpSrReporter final : public MediaHandler {
 public:
  explicit RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> config, const Clock& clock = Clock::system());

  void outgoing(message_vector& messages, const message_callback& send) override;

  uint32_t packetCount() const;
  uint32_t octetCount() const;

 private:
  std::shared_ptr<RtpPacketizationConfig> config_;
  const Clock& clock_;
  mutable std::mutex mutex_;
  uint32_t packets_ = 0;
  uint32_t octets_ = 0;  // payload octets, wrapping as RFC 3550 has it
  uint32_t lastTimestamp_ = 0;
  int64_t lastPacketNanos_ = 0;
  int64_t lastReportNanos_ = 0;
  bool reported_ = false;
};

// NTP time (seconds since 1900 in 32.32 fixed point) of the wall clock now.
uint64_t ntpNow();

}  // namespace brevanta::rtc
