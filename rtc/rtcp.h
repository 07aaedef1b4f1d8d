#pragma once
// RTCP packets (RFC 3550, RFC 4585, RFC 5104, draft-alvestrand-rmcat-remb): the ones this layer
// reads and writes, and compound packets made of them.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "rtc/message.h"

namespace brevanta::rtc {

struct RtcpReportBlock {
  uint32_t ssrc = 0;
  uint8_t fractionLost = 0;
  int32_t packetsLost = 0;  // 24-bit signed on the wire
  uint32_t highestSequence = 0;
  uint32_t jitter = 0;
  uint32_t lastSr = 0;
  uint32_t delaySinceLastSr = 0;  // 1/65536 s
  bool operator==(const RtcpReportBlock&) const = default;
};

struct RtcpSenderReport {
  uint32_t ssrc = 0;
  uint64_t ntpTimestamp = 0;
  uint32_t rtpTimestamp = 0;
  uint32_t packetCount = 0;
  uint32_t octetCount = 0;
  std::vector<RtcpReportBlock> reports;  // at most 31
  bool operator==(const RtcpSenderReport&) const = default;
};

struct RtcpReceiverReport {
  uint32_t ssrc = 0;
  std::vector<RtcpReportBlock> reports;  // at most 31
  bool operator==(const RtcpReceiverReport&) const = default;
};

struct RtcpSdes {
  std::vector<std::pair<uint32_t, std::string>> cnames;  // one chunk per source, CNAME ≤ 255 bytes
  bool operator==(const RtcpSdes&) const = default;
};

struct RtcpNack {  // generic NACK
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
  std::vector<std::pair<uint16_t, uint16_t>> entries;  // PID, BLP
  std::vector<uint16_t> lostSequenceNumbers() const;
  bool operator==(const RtcpNack&) const = default;
};

// Entries for lost sequence numbers given in sequence order: a number not yet covered becomes a
// PID, the following ones within 16 of it set bits of its BLP.
std::vector<std::pair<uint16_t, uint16_t>> nackEntries(const std::vector<uint16_t>& lost);

struct RtcpPli {
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
  bool operator==(const RtcpPli&) const = default;
};

struct RtcpFir {
  uint32_t senderSsrc = 0;
  std::vector<std::pair<uint32_t, uint8_t>> requests;  // SSRC, command sequence number
  bool operator==(const RtcpFir&) const = default;
};

struct RtcpRemb {
  uint32_t senderSsrc = 0;
  uint64_t bitrate = 0;  // bit/s; written as an 18-bit mantissa and 6-bit exponent, so rounded down
  std::vector<uint32_t> ssrcs;  // at most 255
  bool operator==(const RtcpRemb&) const = default;
};

struct RtcpOther {  // a packet of a kind this layer does not read
  uint8_t packetType = 0;
  uint8_t count = 0;
  bool operator==(const RtcpOther&) const = default;
};

using RtcpPacket =
    std::variant<RtcpSenderReport, RtcpReceiverReport, RtcpSdes, RtcpNack, RtcpPli, RtcpFir, RtcpRemb, RtcpOther>;

// The packets of a compound packet in order. Reading stops at a header that does not fit; a packet
// whose body is malformed is skipped.
std::vector<RtcpPacket> parseRtcp(const byte* data, size_t size);
inline std::vector<RtcpPacket> parseRtcp(const binary& data) { return parseRtcp(data.data(), data.size()); }

void appendRtcp(binary& out, const RtcpPacket& packet);
binary writeRtcp(const std::vector<RtcpPacket>& packets);
message_ptr makeRtcpMessage(const std::vector<RtcpPacket>& packets);  // a Control message

// REMB's number form: the exponent and mantissa a bitrate is written with, and back (saturating at
// the largest 64-bit figure the form can hold).
std::pair<uint8_t, uint32_t> rembExponentMantissa(uint64_t bitrate);
uint64_t rembBitrate(uint8_t exponent, uint32_t mantissa);

}  // namespace brevanta::rtc
