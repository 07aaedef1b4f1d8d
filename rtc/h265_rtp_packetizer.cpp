/*
 * Cuts a frame into NAL units and lists the RTP payloads for them, whole or as FU fragments that
 * point at the unit's bytes without copying them.
 */
#include "rtc/h265_rtp_packetizer.h"

#include <algorithm>

namespace brevanta::rtc {

namespace {
constexpr uint8_t kFu = 49;
constexpr size_t kNalHeaderSize = 2;
constexpr size_t kFuHeaderSize = 3;
}  // namespace

H265RtpPacketizer::H265RtpPacketizer(NalSeparator separator, std::shared_ptr<RtpPacketizationConfig> config,
                                     size_t maxPayloadSize)
    : RtpPacketizer(std::move(config)),
      separator_(separator),
      maxPayloadSize_(std::max(maxPayloadSize, kFuHeaderSize + 1)) {}

void H265RtpPacketizer::fragment(const Message& frame, std::vector<Piece>& pieces) {
  for (auto nal : splitNalUnits(frame, separator_)) {
    if (nal.size() < kNalHeaderSize) continue;  // not even a header
    if (nal.size() <= maxPayloadSize_) {
      pieces.push_back({{}, 0, nal.data(), nal.size()});
      continue;
    }
    const uint8_t first = static_cast<uint8_t>(nal[0]);
    const uint8_t type = (first >> 1) & 0x3F;
    // Replaces the type with 49 and keeps the other two bits, so 0x26 becomes 0x62; the original
    // type travels in the FU header.
    const byte payloadHeader0{static_cast<uint8_t>((first & 0x81) | (kFu << 1))};
    const byte payloadHeader1 = nal[1];
    // The constructor keeps the limit at 4 or more, so this is at least 1 and the loop advances.
    const size_t chunk = maxPayloadSize_ - kFuHeaderSize;
    // Skips the two header bytes, which the payload header stands in for. With a limit of 10, a
    // 20-byte unit gives 7, 7 and 4 bytes from offsets 2, 9 and 16.
    for (size_t offset = kNalHeaderSize; offset < nal.size(); offset += chunk) {
      const size_t size = std::min(chunk, nal.size() - offset);
      uint8_t fuHeader = type;
      if (offset == kNalHeaderSize) fuHeader |= 0x80;
      if (offset + size == nal.size()) fuHeader |= 0x40;
      pieces.push_back({{payloadHeader0, payloadHeader1, byte{fuHeader}}, kFuHeaderSize, nal.data() + offset, size});
    }
  }
}

}  // namespace brevanta::rtc
