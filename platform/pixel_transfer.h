// Scales and converts pictures between sizes and formats (the pixel-transfer session of the camera road).
#pragma once

#include "platform/pixel_buffer.h"

#include <memory>

namespace brevanta {

class PixelTransfer {
public:
  PixelTransfer();
  ~PixelTransfer();
  PixelTransfer(const PixelTransfer&) = delete;
  PixelTransfer& operator=(const PixelTransfer&) = delete;

  // Fills `dst` from `src`, scaling to dst's size and converting to its format. False when the conversion
  // cannot be set up or did not write the whole picture; dst's contents are then unspecified and must not
  // be sent. Not thread-safe: one transfer at a time.
  bool transfer(const PixelBuffer& src, PixelBuffer& dst);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brevanta
