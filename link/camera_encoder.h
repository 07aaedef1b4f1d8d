// What the camera road needs of a video encoder, so that its decisions can be checked against a recording
// encoder; the program uses BVVideoEncoder behind it.
#pragma once

#include "platform/media_time.h"
#include "platform/pixel_buffer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace brevanta {

struct CameraEncoderSettings {
  int64_t kind = 0;  // 0 HEVC, anything else H.264
  int32_t width = 0;
  int32_t height = 0;
  int32_t fps = 30;
  int32_t bitrate = 0;
  double keyFrameSeconds = 2.0;
  bool constantBitrate = false;
  double peakFactor = 1.5;
  int32_t priority = 0;
  bool tenBit = false;
};

class CameraEncoder {
public:
  // Access unit (Annex-B) and its 90 kHz timestamp, on the encoder's thread.
  using Output = std::function<void(const std::vector<uint8_t>& data, uint32_t timestamp)>;

  virtual ~CameraEncoder() = default;
  virtual void setBitrate(int32_t bps) = 0;
  virtual void setPeakFactor(double peak) = 0;
  virtual void requestKeyFrame() = 0;
  virtual void encode(PixelBufferRef picture, MediaTime presentationTime) = 0;
  virtual void invalidate() = 0;
};

// Null when no encoder can be made with these settings.
using CameraEncoderFactory =
    std::function<std::shared_ptr<CameraEncoder>(const CameraEncoderSettings& settings, CameraEncoder::Output output)>;

// Makes BVVideoEncoders.
CameraEncoderFactory videoEncoderFactory();

}  // namespace brevanta
