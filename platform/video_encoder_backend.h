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
  // Applies a new bitrate to the running encoder, from the next picture on. False when this encoder can only
  // take it by being reopened (the session then decides when).
  virtual bool setRateControl(const VideoRateControl& rate) = 0;
};

// libx264 and libx265 driven directly, each picture's quantiser set by our own rate control.
std::unique_ptr<VideoEncoderBackend> openH264Encoder(const VideoCompressionSettings& settings);
std::unique_ptr<VideoEncoderBackend> openHevcEncoder(const VideoCompressionSettings& settings);

// The key-frame interval in frames that both limits allow (0 when neither is set).
int effectiveKeyFrameInterval(const VideoCompressionSettings& settings);

}  // namespace brevanta
