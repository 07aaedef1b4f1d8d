#pragma once
// H.264 over RTP (RFC 6184, packetization-mode 1): a NAL unit that fits goes alone, a larger one
// in FU-A fragments.

#include "rtc/nal_unit.h"
#include "rtc/rtp_packetizer.h"

namespace brevanta::rtc {

class H264RtpPacketizer final : public RtpPacketizer {
 public:
  H264RtpPacketizer(NalSeparator separator, std::shared_ptr<RtpPacketizationConfig> config,
                    size_t maxPayloadSize = kDefaultMaxPayloadSize);

 private:
  void fragment(const Message& frame, std::vector<Piece>& pieces) override;

  NalSeparator separator_;
  size_t maxPayloadSize_;
};

}  // namespace brevanta::rtc
