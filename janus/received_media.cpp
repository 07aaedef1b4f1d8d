#include "janus/received_media.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "rtc/rtp.h"

namespace brevanta::janus {

namespace {

uint8_t at(const std::byte* data, size_t size, size_t i) { return i < size ? static_cast<uint8_t>(data[i]) : 0; }

// An aggregate's first unit, whose 16-bit length at `lengthAt` must fit in the payload.
bool firstUnitFits(const std::byte* p, size_t size, size_t lengthAt) {
  const size_t length = size_t{at(p, size, lengthAt)} << 8 | at(p, size, lengthAt + 1);
  return length > 0 && lengthAt + 2 + length <= size;
}

// `unit` holds the NAL unit type; `slice` is the first byte after the whole header, whose top bit is 1 for
// the first slice of a picture (H.264: first_mb_in_slice, ue(v), is 0; H.265:
// first_slice_segment_in_pic_flag); `remaining` counts the bytes from the header on.
KeyStart opensH264(uint8_t unit, size_t remaining, uint8_t slice) {
  const int type = unit & 0x1F;
  if (type == 7) return KeyStart::ParameterSets;
  return type == 5 && remaining > 1 && (slice & 0x80) ? KeyStart::Slice : KeyStart::None;
}

KeyStart opensH265(int type, size_t remaining, uint8_t slice) {
  if (type == 32) return KeyStart::ParameterSets;
  return type >= 16 && type <= 21 && remaining > 2 && (slice & 0x80) ? KeyStart::Slice : KeyStart::None;
}

}  // namespace

KeyStart startsKeyFrame(const std::byte* p, size_t size, VideoCodec codec) {
  if (!p || size < 2) return KeyStart::None;
  if (codec == VideoCodec::H264) {
    const int type = at(p, size, 0) & 0x1F;
    if (type >= 1 && type <= 23) return opensH264(at(p, size, 0), size, at(p, size, 1));
    if (type == 24) {  // STAP-A
      return firstUnitFits(p, size, 1) ? opensH264(at(p, size, 3), size - 3, at(p, size, 4)) : KeyStart::None;
    }
    if (type == 28) {  // FU-A
      const uint8_t header = at(p, size, 1);
      return header & 0x80 ? opensH264(header, size - 1, at(p, size, 2)) : KeyStart::None;
    }
    return KeyStart::None;
  }
  const int type = (at(p, size, 0) >> 1) & 0x3F;
  if (type < 48) return opensH265(type, size, at(p, size, 2));
  if (type == 48) {  // AP
    return firstUnitFits(p, size, 2) ? opensH265((at(p, size, 4) >> 1) & 0x3F, size - 4, at(p, size, 6)) : KeyStart::None;
  }
  if (type == 49) {  // FU
    const uint8_t header = at(p, size, 2);
    return size > 3 && (header & 0x80) ? opensH265(header & 0x3F, size - 1, at(p, size, 3)) : KeyStart::None;
  }
  return KeyStart::None;
}

VideoCodec videoCodecOf(const rtc::Description::Media& media) {
  for (int payloadType : media.payloadTypes()) {
    const auto* map = media.rtpMap(payloadType);
    if (!map) continue;
    std::string name = map->format;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (name == "H265" || name == "HEVC") return VideoCodec::H265;
  }
  return VideoCodec::H264;
}

std::optional<AudioPayload> audioPayload(const std::byte* data, size_t size) {
  // The RTP parse checks every length it reads against the packet before using it.
  const auto view = rtc::parseRtp(data, size);
  if (!view || view->payloadSize == 0) return std::nullopt;
  return AudioPayload{view->payloadOffset, view->payloadSize, view->timestamp, view->sequenceNumber};
}

bool KeyframeThrottle::allow(int64_t nowNanos, uint32_t keyPictures, int64_t intervalNanos) {
  if (last_ && nowNanos - *last_ < intervalNanos && keyPictures == keyPictures_) return false;
  last_ = nowNanos;
  keyPictures_ = keyPictures;
  return true;
}

}  // namespace brevanta::janus
