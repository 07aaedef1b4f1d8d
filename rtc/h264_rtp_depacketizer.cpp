#include "rtc/h264_rtp_depacketizer.h"

#include "rtc/byte_io.h"

namespace brevanta::rtc {

namespace {
constexpr uint8_t kStapA = 24;
constexpr uint8_t kFuA = 28;
}  // namespace

void H264RtpDepacketizer::assemble(const std::vector<Packet>& packets, binary& out) {
  FragmentedUnit unit;
  for (const Packet& packet : packets) {
    const byte* p = packet.payload();
    const size_t size = packet.view.payloadSize;
    const uint16_t seq = packet.view.sequenceNumber;
    if (size == 0) continue;
    const uint8_t type = u8(p) & 0x1F;
    if (unit.open() && (type != kFuA || !unit.continues(seq))) unit.drop(out);

    if (type >= 1 && type <= 23) {
      appendStartCode(out);
      out.insert(out.end(), p, p + size);
    } else if (type == kStapA) {
      size_t offset = 1;
      while (size - offset >= 2) {
        const size_t length = be16(p + offset);
        offset += 2;
        if (length == 0 || length > size - offset) break;
        appendStartCode(out);
        out.insert(out.end(), p + offset, p + offset + length);
        offset += length;
      }
    } else if (type == kFuA && size >= 2) {
      const uint8_t fuHeader = u8(p + 1);
      const bool start = fuHeader & 0x80;
      if (start) {
        unit.begin(out, seq);
        out.push_back(byte{static_cast<uint8_t>((u8(p) & 0xE0) | (fuHeader & 0x1F))});
      } else if (!unit.open()) {
        continue;  // its start is missing
      } else {
        unit.advance();
      }
      out.insert(out.end(), p + 2, p + size);
      if (fuHeader & 0x40) unit.end();
    }
    // STAP-B, MTAP, FU-B and reserved types are not sent by the gateway: skipped.
  }
  unit.drop(out);
}

}  // namespace brevanta::rtc
