// A moving test picture with noise, for the synthetic camera, codec probes, tests and benchmarks. A flat
// or static picture would flatter an encoder.
#pragma once

#include "platform/pixel_buffer.h"

#include <cstdint>

namespace brevanta {

// Draws frame `index` of the pattern into a YUV picture (NV12, I420, P010 or I420_10); BGRA is left as is.
void drawTestPattern(PixelBuffer& picture, int index, uint32_t seed = 1);

}  // namespace brevanta
