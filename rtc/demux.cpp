/*
 * Sorts datagrams by their leading bytes, cuts compound RTCP into packets, pulls SSRCs out of them
 * and maps RTP and RTCP to entry indexes. The free functions keep no state and return views or
 * numbers from the caller's buffer. PacketRouter builds on them and learns SSRCs while routing
 * RTP, which then also steers RTCP, so earlier packets affect later results.
 */
#include "rtc/demux.h"

#include <algorithm>

namespace brevanta::rtc {

namespace {

unsigned u8(std::span<const std::byte> p, size_t i) { return static_cast<unsigned>(p[i]); }

uint32_t u32(std::span<const std::byte> p, size_t i) {
  return (uint32_t{u8(p, i)} << 24) | (uint32_t{u8(p, i + 1)} << 16) | (uint32_t{u8(p, i + 2)} << 8) |
         uint32_t{u8(p, i + 3)};
}

constexpr unsigned kSenderReport = 200;
constexpr unsigned kReceiverReport = 201;
constexpr unsigned kPayloadFeedback = 206;
constexpr unsigned kRembFormat = 15;
constexpr size_t kReportBlockSize = 24;

}  // namespace

PacketKind classifyPacket(std::span<const std::byte> packet) {
  if (packet.empty()) return PacketKind::Unknown;
  const unsigned b = u8(packet, 0);
  if (b <= 3) return PacketKind::Stun;
  if (b >= 20 && b <= 63) return PacketKind::Dtls;
  if (b >= 128 && b <= 191) {
    if (packet.size() < 2) return PacketKind::Unknown;
    const unsigned type = u8(packet, 1);
    // RTP and RTCP share the first-byte range, so the second byte decides. RTP with the marker bit
    // set and payload type 64 to 95 would land in 192 to 223 and be taken for RTCP.
    return type >= 192 && type <= 223 ? PacketKind::Rtcp : PacketKind::Rtp;
  }
  return PacketKind::Unknown;
}

std::vector<std::span<const std::byte>> splitCompoundRtcp(std::span<const std::byte> compound) {
  std::vector<std::span<const std::byte>> out;
  size_t offset = 0;
  while (compound.size() - offset >= 4) {
    if ((u8(compound, offset) >> 6) != 2) break;
    // The header counts 32-bit words less one, so a field of 7 means 7 * 4 + 4 = 32 bytes. The
    // result is at least 4, so the loop always advances.
    const size_t length = (size_t{u8(compound, offset + 2)} << 8 | u8(compound, offset + 3)) * 4 + 4;
    if (length > compound.size() - offset) break;
    out.push_back(compound.subspan(offset, length));
    offset += length;
  }
  return out;
}

std::vector<uint32_t> rtcpSsrcs(std::span<const std::byte> packet) {
  std::vector<uint32_t> out;
  if (packet.size() < 8) return out;
  const unsigned type = u8(packet, 1);
  const unsigned count = u8(packet, 0) & 0x1f;
  out.push_back(u32(packet, 4));
  if (type == kSenderReport || type == kReceiverReport) {
    // A sender report has 20 bytes of sender information after its first 8, so its blocks start at
    // 28, 52 and so on.
    const size_t first = type == kSenderReport ? 28 : 8;
    for (size_t i = 0; i < count; ++i) {
      const size_t at = first + i * kReportBlockSize;
      if (at + 4 > packet.size()) break;
      out.push_back(u32(packet, at));
    }
    return out;
  }
  if (packet.size() >= 12) out.push_back(u32(packet, 8));
  // REMB: "REMB", a count of SSRCs, exponent and mantissa, then the SSRCs the estimate is for.
  if (type == kPayloadFeedback && count == kRembFormat && packet.size() >= 20 && u8(packet, 12) == 'R' &&
      u8(packet, 13) == 'E' && u8(packet, 14) == 'M' && u8(packet, 15) == 'B') {
    const size_t n = u8(packet, 16);
    for (size_t i = 0; i < n && 20 + i * 4 + 4 <= packet.size(); ++i) out.push_back(u32(packet, 20 + i * 4));
  }
  // A REMB carries 0 as its media source, which names no stream. Reports have returned earlier and
  // keep any zero.
  std::erase(out, 0u);
  return out;
}

uint32_t rtpSsrc(std::span<const std::byte> packet) { return packet.size() < 12 ? 0 : u32(packet, 8); }

int rtpPayloadType(std::span<const std::byte> packet) {
  return packet.size() < 2 ? -1 : static_cast<int>(u8(packet, 1) & 0x7f);
}

PacketRouter::PacketRouter(std::vector<Entry> entries) : entries_(std::move(entries)) {}

int PacketRouter::bySsrc(uint32_t ssrc) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    const auto& s = entries_[i].ssrcs;
    if (std::find(s.begin(), s.end(), ssrc) != s.end()) return static_cast<int>(i);
  }
  return -1;
}

int PacketRouter::routeRtp(std::span<const std::byte> packet) {
  if (packet.size() < 12) return -1;
  const uint32_t ssrc = rtpSsrc(packet);
  // A known SSRC settles the matter: if its entry does not receive, the packet is dropped and not
  // retried by payload type.
  if (const int i = bySsrc(ssrc); i >= 0) return entries_[static_cast<size_t>(i)].receives ? i : -1;
  const int pt = rtpPayloadType(packet);
  for (size_t i = 0; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    if (!e.receives) continue;
    // The first receiving entry wins when several list the same payload type.
    if (std::find(e.payloadTypes.begin(), e.payloadTypes.end(), pt) != e.payloadTypes.end()) {
      // Bounded: a peer cycling through random SSRCs must not grow the table forever.
      if (e.ssrcs.size() < 64) e.ssrcs.push_back(ssrc);
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::vector<int> PacketRouter::routeRtcp(std::span<const std::byte> packet) const {
  std::vector<int> out;
  for (uint32_t ssrc : rtcpSsrcs(packet)) {
    const int i = bySsrc(ssrc);
    if (i >= 0 && std::find(out.begin(), out.end(), i) == out.end()) out.push_back(i);
  }
  if (out.empty()) {
    for (size_t i = 0; i < entries_.size(); ++i) out.push_back(static_cast<int>(i));
  }
  return out;
}

}  // namespace brevanta::rtc
