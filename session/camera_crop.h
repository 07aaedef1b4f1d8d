// The centre crop that turns a camera frame into the orientation the host wants: whole rows copied, two
// planes, no scaling.
#pragma once

#include "platform/pixel_buffer.h"
#include "platform/pixel_buffer_pool.h"

#include <memory>
#include <optional>

namespace brevanta {

// 0 follows the frame, 1 forces landscape 16:9, 2 forces portrait 9:16; other values act like 0.
enum CameraOrientationWish { kFollowFrame = 0, kForceLandscape = 1, kForcePortrait = 2 };

struct CropRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The part of a width x height frame to keep, none when the frame already has the wished shape or is too
// small to crop.
std::optional<CropRect> centreCrop(int width, int height, int orientationWish);

class FrameCropper {
public:
  // A new picture holding the crop of `frame`, or null when the frame is to be sent as it is (already the
  // right shape, not NV12, or no picture to be had).
  PixelBufferRef crop(const PixelBuffer& frame, int orientationWish);

private:
  std::unique_ptr<PixelBufferPool> pool_;
  int poolWidth_ = 0;
  int poolHeight_ = 0;
};

}  // namespace brevanta
