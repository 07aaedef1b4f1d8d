/*
 * Cuts a frame into NAL units and lists the RTP payloads for them, whole or as FU-A fragments.
 * Pieces point at the unit's bytes, so those must outlive the list.
 */
#include "rtc/h264_rtp_packetizer.h"

#include <algorithm>

namespace brevanta::rtc {

namespace {
constexpr uint8_t kFuA = 28;
constexpr size_t kFuAHeaderSize = 2;
}  // namespace

H264RtpPacketizer::H264RtpPacketizer(NalSeparator separator, std::shared_ptr<RtpPacketizationConfig> config,
                                     size_t maxPayloadSize)
    : RtpPacketizer(std::move(config)),
      separator_(separator),
      maxPayloadSize_(std::max(maxPayloadSize, kFuAHeaderSize + 1)) {}

void H264RtpPacketizer::fragment(const Message& frame, std::vector<Piece>& pieces) {
  for (auto nal : splitNalUnits(frame, separator_)) {
    if (nal.size() <= maxPayloadSize_) {
      pieces.push_back({{}, 0, nal.data(), nal.size()});
      continue;
    }
    const uint8_t header = static_cast<uint8_t>(nal[0]);
    const byte indicator{static_cast<uint8_t>((header & 0xE0) | kFuA)};
    const uint8_t type = header & 0x1F;
    // At least 1, because the constructor raises the limit to 3; with 0 the loop would not
    // advance.
    const size_t chunk = maxPayloadSize_ - kFuAHeaderSize;
    // Starts after the header byte, which the two FU-A bytes replace. With a limit of 6, a 10-byte
    // unit gives 4, 4 and 1 bytes, the first marked 0x80 and the last 0x40.
    for (size_t offset = 1; offset < nal.size(); offset += chunk) {
      const size_t size = std::min(chunk, nal.size() - offset);
      uint8_t fuHeader = type;
      if (offset == 1) fuHeader |= 0x80;
      if (offset + size == nal.size()) fuHeader |= 0x40;
      pieces.push_back({{indicator, byte{fuHeader}}, kFuAHeaderSize, nal.data() + offset, size});
    }
  }
}

}  // namespace brevanta::rtc
