// The encoders behind VideoCompressionSession. Used on the session's worker thread only.
#pragma once

#include "platform/pixel_buffer.h"
#include "platform/video_compression_session.h"

#include <memory>
#include <vector>

namespace brevanta {

class VideoEncoderBackend {
public:
  virtual ~VideoEncoderBackend() = default;
  virtual PixelFormat inputFormat() const = 0;
  // Encodes a picture of the session's size in inputFormat(). Appends any access unit that came out to
  // `out`, with the index it was submitted under in `outIndex`. False on an encoder error.
  virtual bool encode(const PixelBuffer& picture, int64_t index, bool forceKeyFrame, std::vector<uint8_t>& out,
                      int64_t& outIndex, bool& keyFrame) = 0;
  virtual bool setRateControl(const VideoRateControl& rate) = 0;
};

// libx264 through libavcodec.
std::unique_ptr<VideoEncoderBackend> openH264Encoder(const VideoCompressionSettings& settings);
// libx265 driven directly: libavcodec's wrapper cannot change the bitrate of a running encoder.
std::unique_ptr<VideoEncoderBackend> openHevcEncoder(const VideoCompressionSettings& settings);

// The key-frame interval in frames that both limits allow (0 when neither is set).
int effectiveKeyFrameInterval(const VideoCompressionSettings& settings);
// kbit/s figures for the encoders' rate control: average, VBV maximum rate and VBV buffer (one second).
struct VbvKbps {
  int average = 0;
  int maxRate = 0;
  int buffer = 0;
};
VbvKbps vbvKbps(const VideoRateControl& rate);

}  // namespace brevanta
