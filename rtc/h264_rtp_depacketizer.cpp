/*
 * Rebuilds H.264 NAL units from RTP payloads, putting a start code before each, and classifies
 * packets and units by their header bits. assemble() takes the packets in sequence order and
 * carries a fragmented unit from one to the next; a unit whose run breaks or does not finish is
 * dropped.
 */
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
    // Has to come before anything is appended, while the partial unit is still the last thing in
    // out.
    if (unit.open() && (type != kFuA || !unit.continues(seq))) unit.drop(out);

    if (type >= 1 && type <= 23) {
      appendStartCode(out);
      out.insert(out.end(), p, p + size);
    } else if (type == kStapA) {
      size_t offset = 1;
      // offset stays within size, so the subtraction cannot wrap. An 8-byte payload with units of
      // 2 and 1 bytes moves it through 1, 3, 5, 7 and 8. A bad length ends the packet but keeps
      // the units already copied.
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
        // The unit's own header is not sent in FU-A: the top three bits come from the first byte,
        // the type from the second. 0x7C and 0x85 give 0x65.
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

bool H264RtpDepacketizer::startsAccessUnit(const Packet& packet) const {
  const byte* p = packet.payload();
  const size_t size = packet.view.payloadSize;
  if (size < 2) return false;
  uint8_t type = u8(p) & 0x1F;
  size_t slice = 1;  // where the slice header would begin
  // Only the first aggregated unit counts: bytes 1 and 2 are its length, byte 3 its header, and a
  // slice header would follow at 4.
  if (type == kStapA) {
    if (size < 4) return false;
    type = u8(p + 3) & 0x1F;
    slice = 4;
  } else if (type == kFuA) {
    if (!(u8(p + 1) & 0x80)) return false;
    type = u8(p + 1) & 0x1F;
    slice = 2;
  }
  // The last test below works because Exp-Golomb writes 0 as a single 1 bit, the top bit of the
  // slice header.
  if (type >= 6 && type <= 9) return true;  // SEI, SPS, PPS, access unit delimiter
  // A slice whose first_mb_in_slice, the first Exp-Golomb code of its header, is 0.
  return type >= 1 && type <= 5 && slice < size && (u8(p + slice) & 0x80);
}

RtpDepacketizer::Slice H264RtpDepacketizer::sliceOf(std::span<const byte> unit) const {
  if (unit.empty()) return Slice::None;
  const int type = u8(unit.data()) & 0x1F;
  if (type == 5) return Slice::Key;
  return type >= 1 && type <= 4 ? Slice::Delta : Slice::None;
}

// One bit per kind, SPS 1 and PPS 2, which together make the 3 of parameterSetsNeeded().
unsigned H264RtpDepacketizer::parameterSetOf(std::span<const byte> unit) const {
  if (unit.empty()) return 0;
  const int type = u8(unit.data()) & 0x1F;
  return type == 7 ? 1u : type == 8 ? 2u : 0u;
}

unsigned H264RtpDepacketizer::parameterSetsNeeded() const { return 3; }  // SPS and PPS

}  // namespace brevanta::rtc
