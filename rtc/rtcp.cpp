/*
 * Turns RTCP bytes into RtcpPacket variants and back. Reading runs from parseRtcp, which checks
 * each header and strips padding, to readPacket, which checks the body against its type. Writing
 * runs from makeRtcpMessage through writeRtcp and appendRtcp to Writer, whose overloads set each
 * body between beginPacket and endPacket because the length is known only at the end. No state is
 * kept between calls.
 */
#include "rtc/rtcp.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "rtc/byte_io.h"

namespace brevanta::rtc {

namespace {

constexpr uint8_t kSenderReport = 200;
constexpr uint8_t kReceiverReport = 201;
constexpr uint8_t kSourceDescription = 202;
constexpr uint8_t kTransportFeedback = 205;
constexpr uint8_t kPayloadFeedback = 206;
constexpr uint8_t kGenericNack = 1;
constexpr uint8_t kPli = 1;
constexpr uint8_t kFir = 4;
constexpr uint8_t kApplicationLayer = 15;
constexpr uint8_t kCname = 1;
constexpr size_t kReportBlockSize = 24;
// Bounds the result of one parseRtcp call. Packets skipped for a malformed body do not count
// towards it.
constexpr size_t kMaxPacketsPerCompound = 64;

// ---- reading ----

RtcpReportBlock readReportBlock(const byte* p) {
  RtcpReportBlock b;
  b.ssrc = be32(p);
  b.fractionLost = u8(p + 4);
  uint32_t lost = be24(p + 5);
  // Extends the sign of the 24-bit field: 0xFFFFFF becomes -1, while 0x7FFFFF stays 8388607.
  b.packetsLost = (lost & 0x800000) ? static_cast<int32_t>(lost | 0xFF000000) : static_cast<int32_t>(lost);
  b.highestSequence = be32(p + 8);
  b.jitter = be32(p + 12);
  b.lastSr = be32(p + 16);
  b.delaySinceLastSr = be32(p + 20);
  return b;
}

bool readReportBlocks(const byte* p, size_t size, uint8_t count, std::vector<RtcpReportBlock>& out) {
  // The count comes from a 5-bit header field, so it asks for at most 31 * 24 = 744 bytes. Bytes
  // after the blocks are ignored.
  if (size < count * kReportBlockSize) return false;
  for (uint8_t i = 0; i < count; ++i) out.push_back(readReportBlock(p + i * kReportBlockSize));
  return true;
}

std::optional<RtcpPacket> readSdes(const byte* p, size_t size, uint8_t count) {
  RtcpSdes sdes;
  size_t offset = 0;
  for (uint8_t chunk = 0; chunk < count; ++chunk) {
    // Rounding at the end of a chunk can carry offset past size when stripped padding left an
    // uneven body, so this is tested before the subtraction, which would wrap.
    if (offset > size || size - offset < 4) return std::nullopt;
    const uint32_t ssrc = be32(p + offset);
    offset += 4;
    while (true) {
      // A chunk needs its own zero end item. Running out of bytes first rejects the whole packet,
      // including the names already read.
      if (offset >= size) return std::nullopt;
      const uint8_t type = u8(p + offset);
      if (type == 0) break;
      if (size - offset < 2) return std::nullopt;
      const size_t length = u8(p + offset + 1);
      if (size - offset - 2 < length) return std::nullopt;
      if (type == kCname) {
        sdes.cnames.emplace_back(ssrc, std::string(reinterpret_cast<const char*>(p + offset + 2), length));
      }
      offset += 2 + length;
    }
    // offset is at the zero byte here, so this moves to the next word boundary after it: 10 goes
    // to 12, and 12 goes to 16.
    offset = (offset + 4) & ~size_t{3};  // the end item, then padding to a word
  }
  return sdes;
}

std::optional<RtcpPacket> readPacket(uint8_t type, uint8_t count, const byte* p, size_t size) {
  switch (type) {
    case kSenderReport: {
      if (size < 24) return std::nullopt;
      RtcpSenderReport sr{be32(p), be64(p + 4), be32(p + 12), be32(p + 16), be32(p + 20), {}};
      if (!readReportBlocks(p + 24, size - 24, count, sr.reports)) return std::nullopt;
      return sr;
    }
    case kReceiverReport: {
      if (size < 4) return std::nullopt;
      RtcpReceiverReport rr{be32(p), {}};
      if (!readReportBlocks(p + 4, size - 4, count, rr.reports)) return std::nullopt;
      return rr;
    }
    case kSourceDescription:
      return readSdes(p, size, count);
    case kTransportFeedback:
      // In feedback packets the header's count bits hold the format number, not a number of items.
      if (count == kGenericNack && size >= 8) {
        RtcpNack nack{be32(p), be32(p + 4), {}};
        // size - offset cannot wrap: size is at least 8 and offset advances only over bytes that
        // were there.
        for (size_t offset = 8; size - offset >= 4; offset += 4) {
          nack.entries.emplace_back(be16(p + offset), be16(p + offset + 2));
        }
        return nack;
      }
      break;
    case kPayloadFeedback:
      if (size < 8) return std::nullopt;
      if (count == kPli) return RtcpPli{be32(p), be32(p + 4)};
      if (count == kFir) {
        RtcpFir fir{be32(p), {}};
        // Each request takes 8 bytes, of which the last three are not read. The second word of the
        // body is skipped too.
        for (size_t offset = 8; size - offset >= 8; offset += 8) {
          fir.requests.emplace_back(be32(p + offset), u8(p + offset + 4));
        }
        return fir;
      }
      // Format 15 is shared by other messages, so the four letters decide. Anything else with this
      // format becomes RtcpOther.
      if (count == kApplicationLayer && size >= 16 && std::equal(p + 8, p + 12, "REMB", [](byte b, char c) {
            return static_cast<char>(b) == c;
          })) {
        const size_t ssrcCount = u8(p + 12);
        if (size - 16 < 4 * ssrcCount) return std::nullopt;
        // The upper 6 bits are the exponent and the lower 18 the mantissa: 518144 splits into 1
        // and 256000, which is 512000 bit/s.
        const uint32_t field = be24(p + 13);
        RtcpRemb remb{be32(p), rembBitrate(static_cast<uint8_t>(field >> 18), field & 0x3FFFF), {}};
        for (size_t i = 0; i < ssrcCount; ++i) remb.ssrcs.push_back(be32(p + 16 + 4 * i));
        return remb;
      }
      break;
    default:
      break;
  }
  return RtcpOther{type, count};
}

// ---- writing ----

size_t beginPacket(binary& out, uint8_t count, uint8_t type) {
  // An offset is returned instead of a pointer because the buffer may move as the body grows. The
  // length field is left for endPacket to fill.
  const size_t start = out.size();
  out.resize(start + 4);
  put8(out.data() + start, static_cast<uint8_t>(0x80 | (count & 0x1F)));
  put8(out.data() + start + 1, type);
  return start;
}

void endPacket(binary& out, size_t start) {
  // Rounds the size of the whole buffer, so the packet must have begun at a multiple of four.
  // Packets appended one after another to an empty buffer keep to this.
  out.resize((out.size() + 3) & ~size_t{3}, byte{0});
  // The length is in words less one, header included: a 12-byte PLI writes 2.
  put16(out.data() + start + 2, static_cast<uint16_t>((out.size() - start) / 4 - 1));
}

// The returned pointer holds only until the buffer grows again, so callers fill the block before
// the next call.
byte* grow(binary& out, size_t size) {
  out.resize(out.size() + size);
  return out.data() + out.size() - size;
}

void writeReportBlocks(binary& out, const std::vector<RtcpReportBlock>& reports, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const auto& b = reports[i];
    byte* p = grow(out, kReportBlockSize);
    put32(p, b.ssrc);
    put8(p + 4, b.fractionLost);
    // Keeps the value within 24 signed bits before the mask cuts it; -1 is then written as
    // 0xFFFFFF.
    const int32_t lost = std::clamp(b.packetsLost, -0x800000, 0x7FFFFF);
    put24(p + 5, static_cast<uint32_t>(lost) & 0xFFFFFF);
    put32(p + 8, b.highestSequence);
    put32(p + 12, b.jitter);
    put32(p + 16, b.lastSr);
    put32(p + 20, b.delaySinceLastSr);
  }
}

// Visitor for appendRtcp; std::visit needs an overload for each alternative of RtcpPacket. Lists
// that have a count field are cut to what it can hold, 31 in the header's five bits or 255 in
// REMB's byte, and the surplus is dropped.
struct Writer {
  binary& out;

  void operator()(const RtcpSenderReport& sr) {
    const size_t count = std::min<size_t>(sr.reports.size(), 31);
    size_t start = beginPacket(out, static_cast<uint8_t>(count), kSenderReport);
    byte* p = grow(out, 24);
    put32(p, sr.ssrc);
    put64(p + 4, sr.ntpTimestamp);
    put32(p + 12, sr.rtpTimestamp);
    put32(p + 16, sr.packetCount);
    put32(p + 20, sr.octetCount);
    writeReportBlocks(out, sr.reports, count);
    endPacket(out, start);
  }
  void operator()(const RtcpReceiverReport& rr) {
    const size_t count = std::min<size_t>(rr.reports.size(), 31);
    size_t start = beginPacket(out, static_cast<uint8_t>(count), kReceiverReport);
    put32(grow(out, 4), rr.ssrc);
    writeReportBlocks(out, rr.reports, count);
    endPacket(out, start);
  }
  void operator()(const RtcpSdes& sdes) {
    const size_t count = std::min<size_t>(sdes.cnames.size(), 31);
    size_t start = beginPacket(out, static_cast<uint8_t>(count), kSourceDescription);
    for (size_t i = 0; i < count; ++i) {
      const auto& [ssrc, cname] = sdes.cnames[i];
      const size_t length = std::min<size_t>(cname.size(), 255);
      put32(grow(out, 4), ssrc);
      out.push_back(byte{kCname});
      out.push_back(static_cast<byte>(length));
      for (size_t j = 0; j < length; ++j) out.push_back(static_cast<byte>(cname[j]));
      out.push_back(byte{0});  // end of items
      // Each chunk is padded by itself, as readSdes expects. A 3-letter name takes 4 + 2 + 3 + 1 =
      // 10 bytes and is filled up to 12.
      out.resize((out.size() + 3) & ~size_t{3}, byte{0});
    }
    endPacket(out, start);
  }
  void operator()(const RtcpNack& nack) {
    size_t start = beginPacket(out, kGenericNack, kTransportFeedback);
    byte* p = grow(out, 8);
    put32(p, nack.senderSsrc);
    put32(p + 4, nack.mediaSsrc);
    for (const auto& [pid, blp] : nack.entries) {
      p = grow(out, 4);
      put16(p, pid);
      put16(p + 2, blp);
    }
    endPacket(out, start);
  }
  void operator()(const RtcpPli& pli) {
    size_t start = beginPacket(out, kPli, kPayloadFeedback);
    byte* p = grow(out, 8);
    put32(p, pli.senderSsrc);
    put32(p + 4, pli.mediaSsrc);
    endPacket(out, start);
  }
  void operator()(const RtcpFir& fir) {
    size_t start = beginPacket(out, kFir, kPayloadFeedback);
    byte* p = grow(out, 8);
    put32(p, fir.senderSsrc);
    // The media SSRC stays zero because the sources asked for are named in the requests.
    put32(p + 4, 0);
    for (const auto& [ssrc, seq] : fir.requests) {
      p = grow(out, 8);
      put32(p, ssrc);
      // Puts the command number in the first byte and zeros in the three reserved ones.
      put32(p + 4, static_cast<uint32_t>(seq) << 24);
    }
    endPacket(out, start);
  }
  void operator()(const RtcpRemb& remb) {
    const size_t count = std::min<size_t>(remb.ssrcs.size(), 255);
    size_t start = beginPacket(out, kApplicationLayer, kPayloadFeedback);
    byte* p = grow(out, 16);
    put32(p, remb.senderSsrc);
    put32(p + 4, 0);
    std::copy_n("REMB", 4, reinterpret_cast<char*>(p + 8));
    put8(p + 12, static_cast<uint8_t>(count));
    auto [exponent, mantissa] = rembExponentMantissa(remb.bitrate);
    put24(p + 13, static_cast<uint32_t>(exponent) << 18 | mantissa);
    for (size_t i = 0; i < count; ++i) put32(grow(out, 4), remb.ssrcs[i]);
    endPacket(out, start);
  }
  void operator()(const RtcpOther&) {}  // nothing to say about a packet we do not read
};

}  // namespace

// Bit n of the BLP stands for PID + n + 1, wrapping at 65536. PID 65534 with BLP 0x000B gives
// 65534, 65535, 0 and 2.
std::vector<uint16_t> RtcpNack::lostSequenceNumbers() const {
  std::vector<uint16_t> out;
  for (const auto& [pid, blp] : entries) {
    out.push_back(pid);
    for (int bit = 0; bit < 16; ++bit) {
      if (blp & (1u << bit)) out.push_back(static_cast<uint16_t>(pid + bit + 1));
    }
  }
  return out;
}

std::vector<std::pair<uint16_t, uint16_t>> nackEntries(const std::vector<uint16_t>& lost) {
  std::vector<std::pair<uint16_t, uint16_t>> entries;
  for (uint16_t seq : lost) {
    if (!entries.empty()) {
      // The distance is taken modulo 65536, so runs continue across the wrap: 65534, 65535, 0, 2
      // become one entry with BLP 0x000B. Only the last entry is looked at, which is why the input
      // must be in order.
      const uint16_t distance = static_cast<uint16_t>(seq - entries.back().first);
      if (distance >= 1 && distance <= 16) {
        entries.back().second = static_cast<uint16_t>(entries.back().second | 1u << (distance - 1));
        continue;
      }
    }
    entries.emplace_back(seq, 0);
  }
  return entries;
}

// Finds the smallest shift that fits the bitrate into 18 bits; the bits shifted out are lost.
// 512000 gives exponent 1 and mantissa 256000. The exponent never passes 46, so it fits its 6
// bits.
std::pair<uint8_t, uint32_t> rembExponentMantissa(uint64_t bitrate) {
  uint8_t exponent = 0;
  while ((bitrate >> exponent) > 0x3FFFF) ++exponent;
  return {exponent, static_cast<uint32_t>(bitrate >> exponent)};
}

uint64_t rembBitrate(uint8_t exponent, uint32_t mantissa) {
  mantissa &= 0x3FFFF;
  // Keeps the shifts below under 64, beyond which they would be undefined.
  exponent &= 0x3F;
  if (mantissa == 0) return 0;
  // Past 64 bits, the largest figure that can be written again.
  if (exponent > 0 && mantissa > (std::numeric_limits<uint64_t>::max() >> exponent)) return 0x3FFFFULL << 46;
  return static_cast<uint64_t>(mantissa) << exponent;
}

std::vector<RtcpPacket> parseRtcp(const byte* data, size_t size) {
  std::vector<RtcpPacket> packets;
  size_t offset = 0;
  // offset never passes size, because a packet longer than the remaining bytes ends the loop
  // before it is added.
  while (size - offset >= 4 && packets.size() < kMaxPacketsPerCompound) {
    const byte* p = data + offset;
    if ((u8(p) >> 6) != 2) break;
    // The field counts words less one, so 0 means a packet of just the 4-byte header.
    const size_t length = (static_cast<size_t>(be16(p + 2)) + 1) * 4;
    if (length > size - offset) break;
    size_t body = length - 4;
    if (u8(p) & 0x20) {  // padding: the last byte counts it
      const size_t padding = u8(p + length - 1);
      if (padding == 0 || padding > body) break;
      body -= padding;
    }
    if (auto packet = readPacket(u8(p + 1), u8(p) & 0x1F, p + 4, body)) packets.push_back(std::move(*packet));
    // Advances by the declared length even when readPacket returned nothing, so one bad body does
    // not hide the packets after it.
    offset += length;
  }
  return packets;
}

void appendRtcp(binary& out, const RtcpPacket& packet) { std::visit(Writer{out}, packet); }

binary writeRtcp(const std::vector<RtcpPacket>& packets) {
  binary out;
  for (const auto& packet : packets) appendRtcp(out, packet);
  return out;
}

message_ptr makeRtcpMessage(const std::vector<RtcpPacket>& packets) {
  // The Control type makes RtcpNackResponder::outgoing pass over the message instead of storing
  // it.
  return make_message(writeRtcp(packets), Message::Control);
}

}  // namespace brevanta::rtc
