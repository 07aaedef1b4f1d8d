#pragma once
// H.264 from RTP (RFC 6184): single NAL units, STAP-A and FU-A.

#include "rtc/rtp_depacketizer.h"

namespace brevanta::rtc {

class H264RtpDepacketizer final : public RtpDepacketizer {
 private:
  void assemble(const std::vector<Packet>& packets, binary& out) override;
  bool startsAccessUnit(const Packet& packet) const override;
  Slice sliceOf(std::span<const byte> unit) const override;
  unsigned parameterSetOf(std::span<const byte> unit) const override;
  unsigned parameterSetsNeeded() const override;
};

}  // namespace brevanta::rtc
