/*
 * Rebuilds H.265 NAL units from RTP payloads behind start codes, and tells where a picture starts
 * and which units are key slices or parameter sets. The header is two bytes, with the type in bits
 * 1 to 6 of the first. Only a fragmented unit is carried between packets, and it is dropped when
 * its run breaks.
 */
#include "rtc/h265_rtp_depacketizer.h"

#include "rtc/byte_io.h"

namespace brevanta::rtc {

namespace {
constexpr uint8_t kAp = 48;
constexpr uint8_t kFu = 49;
constexpr size_t kNalHeaderSize = 2;
}  // namespace

void H265RtpDepacketizer::assemble(const std::vector<Packet>& packets, binary& out) {
  FragmentedUnit unit;
  for (const Packet& packet : packets) {
    const byte* p = packet.payload();
    const size_t size = packet.view.payloadSize;
    const uint16_t seq = packet.view.sequenceNumber;
    if (size < kNalHeaderSize) continue;
    const uint8_t type = (u8(p) >> 1) & 0x3F;
    if (unit.open() && (type != kFu || !unit.continues(seq))) unit.drop(out);

    if (type < kAp) {
      appendStartCode(out);
      out.insert(out.end(), p, p + size);
    } else if (type == kAp) {
      size_t offset = kNalHeaderSize;
      while (size - offset >= 2) {
        const size_t length = be16(p + offset);
        offset += 2;
        // A unit shorter than its own header, or one running past the payload, ends the packet;
        // units copied before it stay.
        if (length < kNalHeaderSize || length > size - offset) break;
        appendStartCode(out);
        out.insert(out.end(), p + offset, p + offset + length);
        offset += length;
      }
    } else if (type == kFu && size > kNalHeaderSize) {
      const uint8_t fuHeader = u8(p + 2);
      if (fuHeader & 0x80) {
        unit.begin(out, seq);
        // Puts the real type back in place of 49 and keeps the top and bottom bits, the latter
        // being part of the layer id. 0x62 with FU header 0x93 gives 0x26, type 19.
        out.push_back(byte{static_cast<uint8_t>((u8(p) & 0x81) | (fuHeader & 0x3F) << 1)});
        out.push_back(p[1]);
      } else if (!unit.open()) {
        continue;  // its start is missing
      } else {
        unit.advance();
      }
      out.insert(out.end(), p + 3, p + size);
      if (fuHeader & 0x40) unit.end();
    }
  }
  unit.drop(out);
}

bool H265RtpDepacketizer::startsAccessUnit(const Packet& packet) const {
  const byte* p = packet.payload();
  const size_t size = packet.view.payloadSize;
  if (size < 3) return false;
  uint8_t type = (u8(p) >> 1) & 0x3F;
  size_t slice = kNalHeaderSize;
  // Bytes 2 and 3 hold the first unit's length, 4 and 5 its header, so a slice header would start
  // at 6 and 7 bytes are needed.
  if (type == kAp) {
    if (size < 7) return false;
    type = (u8(p + 4) >> 1) & 0x3F;
    slice = 6;
  } else if (type == kFu) {
    // Later fragments cannot start a picture, whatever their payload bytes look like.
    if (!(u8(p + 2) & 0x80)) return false;
    type = u8(p + 2) & 0x3F;
    slice = 3;
  }
  if ((type >= 32 && type <= 35) || type == 39) return true;  // VPS, SPS, PPS, delimiter, prefix SEI
  // A slice segment with first_slice_segment_in_pic_flag set.
  return type < 32 && slice < size && (u8(p + slice) & 0x80);
}

RtpDepacketizer::Slice H265RtpDepacketizer::sliceOf(std::span<const byte> unit) const {
  if (unit.empty()) return Slice::None;
  const int type = (u8(unit.data()) >> 1) & 0x3F;
  // 16 to 21 are the random access pictures: BLA, IDR and CRA.
  if (type >= 16 && type <= 21) return Slice::Key;
  return type < 32 ? Slice::Delta : Slice::None;
}

unsigned H265RtpDepacketizer::parameterSetOf(std::span<const byte> unit) const {
  if (unit.empty()) return 0;
  const int type = (u8(unit.data()) >> 1) & 0x3F;
  // VPS, SPS and PPS (32, 33, 34) become bits 1, 2 and 4, which add up to the 7 of
  // parameterSetsNeeded().
  return type >= 32 && type <= 34 ? 1u << (type - 32) : 0u;
}

unsigned H265RtpDepacketizer::parameterSetsNeeded() const { return 7; }  // VPS, SPS and PPS

}  // namespace brevanta::rtc
