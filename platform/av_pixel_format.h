// The FFmpeg names of our pixel formats, shared by the scaler and the codec sessions.
#pragma once

#include "platform/pixel_buffer.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <optional>

namespace brevanta {

AVPixelFormat toAVPixelFormat(PixelFormat format);
std::optional<PixelFormat> fromAVPixelFormat(AVPixelFormat format);

}  // namespace brevanta
