/*
 * Reads and writes RTP packets and tells them from RTCP by their first two bytes. parseRtp copies
 * no payload: it checks every length against the bytes left and returns offsets, which
 * rtpExtensionElements then uses on the same packet to copy the elements out. writeRtp goes the
 * other way, building the extension block first because its size decides where the payload starts.
 */
#include "rtc/rtp.h"

#include <algorithm>

#include "rtc/byte_io.h"

namespace brevanta::rtc {

namespace {
constexpr uint16_t kOneByteProfile = 0xBEDE;
constexpr uint16_t kTwoByteProfileMask = 0xFFF0;
constexpr uint16_t kTwoByteProfile = 0x1000;

// The one-byte form has four bits for the id and four for the length less one, so it can hold
// neither empty data nor 17 bytes. One element that does not fit moves the whole block to the
// two-byte form.
bool fitsOneByteForm(const std::vector<RtpExtensionElement>& elements) {
  return std::all_of(elements.begin(), elements.end(), [](const auto& e) {
    return e.id >= 1 && e.id <= 14 && !e.data.empty() && e.data.size() <= 16;
  });
}
}  // namespace

bool looksLikeRtpOrRtcp(const byte* data, size_t size) {
  return size >= 8 && (u8(data) & 0xC0) == 0x80;
}

bool isRtcp(const byte* data, size_t size) {
  if (!looksLikeRtpOrRtcp(data, size)) return false;
  uint8_t type = u8(data + 1);
  // In an RTP packet this byte is the marker and payload type, so 192..223 would be payload types
  // 64..95 with the marker set; such a packet counts as RTCP here. Type 200, for instance, equals
  // marker plus payload type 72.
  return type >= 192 && type <= 223;
}

bool isRtcp(const Message& message) {
  return message.type == Message::Control || isRtcp(message.data(), message.size());
}

std::optional<RtpView> parseRtp(const byte* data, size_t size) {
  if (size < kRtpHeaderSize || !looksLikeRtpOrRtcp(data, size) || isRtcp(data, size)) return std::nullopt;
  RtpView v;
  const uint8_t first = u8(data);
  v.csrcCount = first & 0x0F;
  v.marker = (u8(data + 1) & 0x80) != 0;
  v.payloadType = u8(data + 1) & 0x7F;
  v.sequenceNumber = be16(data + 2);
  v.timestamp = be32(data + 4);
  v.ssrc = be32(data + 8);

  size_t offset = kRtpHeaderSize + 4u * v.csrcCount;
  // This must come before the subtractions below: size - offset is unsigned and would wrap if the
  // CSRC list ran past the end.
  if (offset > size) return std::nullopt;
  if (first & 0x10) {
    if (size - offset < 4) return std::nullopt;
    v.extensionProfile = be16(data + offset);
    // The block's length counts 32-bit words and leaves out its own 4-byte header.
    size_t length = 4u * be16(data + offset + 2);
    offset += 4;
    if (size - offset < length) return std::nullopt;
    v.extensionOffset = offset;
    v.extensionSize = length;
    offset += length;
  }
  size_t end = size;
  if (first & 0x20) {
    size_t padding = u8(data + size - 1);
    // The count includes its own byte, so 0 is invalid. It may take all that is left, which gives
    // an empty payload.
    if (padding == 0 || padding > end - offset) return std::nullopt;
    v.paddingSize = padding;
    end -= padding;
  }
  v.payloadOffset = offset;
  v.payloadSize = end - offset;
  return v;
}

// The view must come from parsing this same packet, since its offsets are used without another
// check against the packet's size.
std::vector<RtpExtensionElement> rtpExtensionElements(const byte* packet, const RtpView& view) {
  std::vector<RtpExtensionElement> out;
  const bool oneByte = view.extensionProfile == kOneByteProfile;
  const bool twoByte = (view.extensionProfile & kTwoByteProfileMask) == kTwoByteProfile;
  if (!oneByte && !twoByte) return out;
  const byte* p = packet + view.extensionOffset;
  size_t left = view.extensionSize;
  while (left > 0) {
    uint8_t head = u8(p);
    if (head == 0) {  // padding between elements
      ++p;
      --left;
      continue;
    }
    uint8_t id;
    size_t length;
    size_t headerSize;
    if (oneByte) {
      id = head >> 4;
      if (id == 15) break;  // reserved: stop reading this block
      // A head of 0x12 means id 1 with 2 + 1 = 3 bytes of data.
      length = (head & 0x0F) + 1u;
      headerSize = 1;
    } else {
      if (left < 2) break;
      id = head;
      length = u8(p + 1);
      headerSize = 2;
    }
    // left is at least headerSize here, so the subtraction cannot wrap. An element cut short ends
    // the reading, but those before it are kept.
    if (left - headerSize < length) break;
    out.push_back({id, binary(p + headerSize, p + headerSize + length)});
    p += headerSize + length;
    left -= headerSize + length;
  }
  return out;
}

binary writeRtp(const RtpHeader& header, const byte* payload, size_t payloadSize, uint8_t padding) {
  const size_t csrcCount = std::min<size_t>(header.csrcs.size(), 15);
  binary extension;
  uint16_t profile = 0;
  if (!header.extensions.empty()) {
    const bool oneByte = fitsOneByteForm(header.extensions);
    profile = oneByte ? kOneByteProfile : kTwoByteProfile;
    for (const auto& e : header.extensions) {
      // The two-byte form stores the length in one byte, so longer data is cut to 255 bytes.
      const size_t length = std::min<size_t>(e.data.size(), 255);
      if (oneByte) {
        extension.push_back(static_cast<byte>(e.id << 4 | (length - 1)));
      } else {
        extension.push_back(static_cast<byte>(e.id));
        extension.push_back(static_cast<byte>(length));
      }
      extension.insert(extension.end(), e.data.begin(), e.data.begin() + static_cast<ptrdiff_t>(length));
    }
    // The block must fill whole words because its length is written in words: 5 bytes become 8,
    // and 4 stay 4. The reader skips the zero fill.
    extension.resize((extension.size() + 3) / 4 * 4, byte{0});
  }

  // A profile of 0 stands for no extension block, both here and for the flag bit in the first
  // byte.
  const size_t headerSize = kRtpHeaderSize + 4 * csrcCount + (profile ? 4 + extension.size() : 0);
  binary out(headerSize + payloadSize + padding);
  byte* p = out.data();
  put8(p, static_cast<uint8_t>(0x80 | (padding ? 0x20 : 0) | (profile ? 0x10 : 0) | csrcCount));
  put8(p + 1, static_cast<uint8_t>((header.marker ? 0x80 : 0) | (header.payloadType & 0x7F)));
  put16(p + 2, header.sequenceNumber);
  put32(p + 4, header.timestamp);
  put32(p + 8, header.ssrc);
  size_t offset = kRtpHeaderSize;
  for (size_t i = 0; i < csrcCount; ++i, offset += 4) put32(p + offset, header.csrcs[i]);
  if (profile) {
    put16(p + offset, profile);
    put16(p + offset + 2, static_cast<uint16_t>(extension.size() / 4));
    std::copy(extension.begin(), extension.end(), p + offset + 4);
    offset += 4 + extension.size();
  }
  if (payloadSize) std::copy(payload, payload + payloadSize, p + offset);
  // Only the last padding byte carries the count, which includes itself.
  if (padding) put8(p + out.size() - 1, padding);
  return out;
}

}  // namespace brevanta::rtc
