#include "janus/received_media.h"

#include "rtc/nal_unit.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "rtc/rtp.h"

namespace brevanta::janus {

bool isKeyFrame(const std::byte* data, size_t size, VideoCodec codec) {
  if (!data) return false;
  for (auto unit : rtc::splitNalUnits({data, size}, rtc::NalSeparator::StartSequence)) {
    const auto first = static_cast<uint8_t>(unit[0]);
    if (codec == VideoCodec::H264 ? (first & 0x1F) == 5 : ((first >> 1) & 0x3F) >= 16 && ((first >> 1) & 0x3F) <= 21) {
      return true;
    }
  }
  return false;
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

bool KeyframeThrottle::allow(int64_t nowNanos) {
  if (last_ && nowNanos - *last_ < kIntervalNanos) return false;
  last_ = nowNanos;
  return true;
}

}  // namespace brevanta::janus
