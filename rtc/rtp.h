#pragma once
// RTP packets (RFC 3550): header read and write with CSRCs, one- and two-byte header extensions
// (RFC 8285) and padding, and the RTP/RTCP split of one demultiplexed stream (RFC 5761).

#include <cstdint>
#include <optional>
#include <vector>

#include "rtc/message.h"

namespace brevanta::rtc {

struct RtpExtensionElement {
  uint8_t id = 0;  // one-byte form: 1..14; two-byte form: 1..255
  binary data;
};

struct RtpHeader {
  bool marker = false;
  uint8_t payloadType = 0;
  uint16_t sequenceNumber = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint32_t> csrcs;  // at most 15
  // Written in the one-byte form when every element allows it (id 1..14, 1..16 bytes), else two-byte.
  std::vector<RtpExtensionElement> extensions;
};

// Where the parts of a received packet lie; offsets are into the packet that was parsed.
struct RtpView {
  bool marker = false;
  uint8_t payloadType = 0;
  uint16_t sequenceNumber = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint8_t csrcCount = 0;
  uint16_t extensionProfile = 0;  // 0 when the packet has no extension block
  size_t extensionOffset = 0;     // the block's elements, after its 4-byte header
  size_t extensionSize = 0;
  size_t payloadOffset = 0;
  size_t payloadSize = 0;
  size_t paddingSize = 0;
};

constexpr size_t kRtpHeaderSize = 12;

// Null for anything that is not a well-formed RTP packet (RTCP included).
std::optional<RtpView> parseRtp(const byte* data, size_t size);
inline std::optional<RtpView> parseRtp(const binary& packet) { return parseRtp(packet.data(), packet.size()); }

// The elements of a one-byte (0xBEDE) or two-byte (0x100x) extension block; other profiles give none.
std::vector<RtpExtensionElement> rtpExtensionElements(const byte* packet, const RtpView& view);

// Header + payload + `padding` bytes of padding (the last one holding the count; 0: none).
binary writeRtp(const RtpHeader& header, const byte* payload, size_t payloadSize, uint8_t padding = 0);

bool looksLikeRtpOrRtcp(const byte* data, size_t size);  // version 2, at least a fixed header
bool isRtcp(const byte* data, size_t size);              // second byte 192..223
bool isRtcp(const Message& message);                     // a Control message, or RTCP bytes

}  // namespace brevanta::rtc
