#pragma once
// H.265 from RTP (RFC 7798): single NAL units, aggregation packets (48) and fragmentation units
// (49); PACI packets (50) are skipped. Decoding-order numbers are not in use (sprop-max-don-diff 0).

#include "rtc/rtp_depacketizer.h"

namespace brevanta::rtc {

class H265RtpDepacketizer final : public RtpDepacketizer {
 private:
  void assemble(const std::vector<Packet>& packets, binary& out) override;
  bool startsAccessUnit(const Packet& packet) const override;
  Slice sliceOf(std::span<const byte> unit) const override;
  unsigned parameterSetOf(std::span<const byte> unit) const override;
  unsigned parameterSetsNeeded() const override;
};

}  // namespace brevanta::rtc
