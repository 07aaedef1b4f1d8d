// What the subscriber reads off received media: the video codec of a section, the Opus payload of an
// audio RTP packet, whether a packet begins a key picture, and the pace of key-frame requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "janus/key_start.h"
#include "janus/video_codec.h"
#include "rtc/description.h"

namespace brevanta::janus {

// H265 when any payload type's rtpmap names H265 or HEVC (any case), else H264.
VideoCodec videoCodecOf(const rtc::Description::Media& media);

struct AudioPayload {
  size_t offset = 0;
  size_t size = 0;  // at least 1
  uint32_t timestamp = 0;
  uint16_t sequenceNumber = 0;
};

// The payload of one audio RTP packet behind its CSRCs, header extension and before its padding.
// Nothing for RTCP, anything that is not RTP, a header or padding that claims more than the packet
// holds, or an empty payload.
std::optional<AudioPayload> audioPayload(const std::byte* data, size_t size);

// Whether one video RTP payload begins a key picture: its first unit (alone, first in an aggregate, or the
// start of a fragment) is a parameter set that opens one (H.264 SPS, H.265 VPS), or the first slice of an
// IDR (H.264) or IRAP (H.265) picture. Bounded reads only; anything malformed is not a start.
KeyStart startsKeyFrame(const std::byte* payload, size_t size, VideoCodec codec);

// Lets one key-frame request through per 400 ms (or the interval given: how long an answer may take); the
// first always. A request is answered by a key picture:
// once one has begun to arrive since the last request went out (`keyPictures` has moved on), the next may
// go at once, since that key picture may itself have come broken.
class KeyframeThrottle {
public:
  static constexpr int64_t kIntervalNanos = 400'000'000;
  // True when a request may go out now (and counts it as sent).
  bool allow(int64_t nowNanos, uint32_t keyPictures = 0, int64_t intervalNanos = kIntervalNanos);

private:
  std::optional<int64_t> last_;
  uint32_t keyPictures_ = 0;  // the count when the last request went out
};

}  // namespace brevanta::janus
