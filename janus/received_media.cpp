#include "janus/received_media.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "rtc/rtp.h"

namespace brevanta::janus {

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
