#pragma once
// The receiving end's RTCP: takes RTCP out of the incoming batch, answers each sender report with a
// receiver report, and asks the sender for a key frame (PLI) or a bitrate (REMB) on request.

#include <mutex>
#include <optional>

#include "platform/clock.h"
#include "rtc/media_handler.h"

namespace brevanta::rtc {

class RtcpReceivingSession final : public MediaHandler {
 public:
  // The SSRC our feedback is sent from; a receive-only track has none of its own.
  static constexpr uint32_t kDefaultLocalSsrc = 1;

  explicit RtcpReceivingSession(uint32_t localSsrc = kDefaultLocalSsrc, const Clock& clock = Clock::system());

  // The section's clock rate, for the interarrival jitter of the reports.
  void media(const Description::Media& description) override;

  void incoming(message_vector& messages, const message_callback& send) override;
  // False until the sender's SSRC is known from its first RTP packet.
  bool requestKeyframe(const message_callback& send) override;
  bool requestBitrate(unsigned int bitrate, const message_callback& send) override;

 private:
  struct Reception {
    uint32_t ssrc = 0;
    uint16_t maxSeq = 0;
    uint32_t cycles = 0;  // wraps of the sequence number, shifted left 16
    uint32_t baseSeq = 0;
    uint32_t received = 0;
    uint32_t expectedPrior = 0;
    uint32_t receivedPrior = 0;
    std::optional<uint32_t> transit;  // arrival minus RTP time of the last packet, in RTP units
    double jitter = 0;
  };

  void countRtp(const Message& message);
  message_ptr receiverReport(uint32_t senderSsrc, uint64_t ntp);

  const uint32_t localSsrc_;
  const Clock& clock_;
  std::mutex mutex_;
  uint32_t clockRate_ = 90000;
  std::optional<Reception> reception_;
};

}  // namespace brevanta::rtc
