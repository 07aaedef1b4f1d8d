// Turns the bytes a capture device hands over (YUYV, MJPEG or NV12) into NV12 pictures in video range,
// the layout the rest of the camera road works in.
#pragma once

#include "platform/camera_device.h"
#include "platform/pixel_buffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace brevanta {

class CameraFrameConverter {
public:
  CameraFrameConverter();
  ~CameraFrameConverter();
  CameraFrameConverter(const CameraFrameConverter&) = delete;
  CameraFrameConverter& operator=(const CameraFrameConverter&) = delete;

  // One frame of `width` x `height` whose rows are `bytesPerLine` apart (0: packed). Null when the bytes
  // are too few for the size or do not decode. A compressed frame may be of another size than announced;
  // the picture then has the decoded size. Pictures come from a pool: keep few of them for long.
  // Not thread-safe: one conversion at a time.
  PixelBufferRef convert(CameraPixelFormat format, int width, int height, const uint8_t* data, size_t size,
                         int bytesPerLine = 0);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brevanta
