// Machine-readable marks burnt into a picture: a frame number and a 64-bit capture time (monotonic
// nanoseconds) as a grid of black and white blocks near the top-left corner, with a check word. The blocks
// scale with the picture's width, so the marks survive scaling and lossy compression and can be read back
// from a decoded picture on the far end of a link to measure glass-to-glass latency.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/pixel_buffer.h"

namespace brevanta {

struct FrameMark {
  uint64_t captureNanos = 0;
  uint32_t frame = 0;
  bool operator==(const FrameMark&) const = default;
};

// Draws the marks into an 8-bit YUV picture (NV12 or I420); false for other formats or pictures too small
// to carry them (narrower than 160 or lower than 90 pixels).
bool burnFrameMark(PixelBuffer& picture, const FrameMark& mark);
// Reads the marks from an NV12, I420 or BGRA picture; none when they are missing or fail their check.
std::optional<FrameMark> readFrameMark(const PixelBuffer& picture);

}  // namespace brevanta
