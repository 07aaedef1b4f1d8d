// Sorting what arrives on the one bundled component (RFC 7983, RFC 5761) and finding which track an
// RTP or RTCP packet belongs to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace brevanta::rtc {

enum class PacketKind { Stun, Dtls, Rtp, Rtcp, Unknown };

PacketKind classifyPacket(std::span<const std::byte> packet);

// The packets of a compound RTCP datagram, in order. Stops at the first packet whose header is broken
// or whose length runs past the end; what came before it is still returned.
std::vector<std::span<const std::byte>> splitCompoundRtcp(std::span<const std::byte> compound);

// Every SSRC a single RTCP packet speaks of: the sender, the media source or report blocks, and the
// SSRC list of a REMB. Bounded by the packet's own length.
std::vector<uint32_t> rtcpSsrcs(std::span<const std::byte> packet);

uint32_t rtpSsrc(std::span<const std::byte> packet);         // 0 when too short
int rtpPayloadType(std::span<const std::byte> packet);       // -1 when too short

// Which receiver (by index) gets each packet. Built from the negotiated sections; not thread-safe.
class PacketRouter {
public:
  struct Entry {
    std::vector<uint32_t> ssrcs;  // ours and the peer's, as signalled
    std::vector<int> payloadTypes;
    bool receives = true;         // false for a section that takes no RTP from the peer
  };

  explicit PacketRouter(std::vector<Entry> entries = {});

  // By SSRC, else by payload type (and then the SSRC is remembered for that entry); -1 when nothing
  // matches.
  int routeRtp(std::span<const std::byte> packet);
  // The entries that know one of the packet's SSRCs; every entry when none does.
  std::vector<int> routeRtcp(std::span<const std::byte> packet) const;
  size_t size() const { return entries_.size(); }

private:
  int bySsrc(uint32_t ssrc) const;
  std::vector<Entry> entries_;
};

}  // namespace brevanta::rtc
