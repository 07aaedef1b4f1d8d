#pragma once
// H.265 over RTP (RFC 7798): a NAL unit that fits goes alone, a larger one in FU fragments.

#include "rtc/nal_unit.h"
#include "rtc/rtp_packetizer.h"

namespace brevanta::rtc {

class H265RtpPacketizer final : public RtpPacketizer {
 public:
  H265RtpPacketizer(NalSeparator separator, std::shared_ptr<RtpPacketizationConfig> config,
                    size_t maxPayloadSize = kDefaultMaxPayloadSize);

 private:
  void fragment(const Message& frame, std::vector<Piece>& pieces) override;

  NalSeparator separator_;
  size_t maxPayloadSize_;
};

}  // namespace brevanta::rtc
