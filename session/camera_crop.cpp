/*
 * Cuts a centred 16:9 or 9:16 part out of an NV12 frame. centreCrop does the arithmetic from the
 * sizes alone, then FrameCropper copies that rectangle into a buffer from a pool it keeps from one
 * frame to the next.
 */
#include "session/camera_crop.h"

#include <cmath>
#include <cstring>

namespace brevanta {

std::optional<CropRect> centreCrop(int w, int h, int orientationWish) {
  if (w <= 1 || h <= 1) return std::nullopt;
  constexpr double kLandscape = 16.0 / 9.0;
  constexpr double kPortrait = 9.0 / 16.0;
  const double ratio = static_cast<double>(w) / h;
  const double target = orientationWish == kForceLandscape  ? kLandscape
                        : orientationWish == kForcePortrait ? kPortrait
                        : w < h                             ? kPortrait
                                                            : kLandscape;
  // The tolerance lets near matches through uncropped: 1366x768 is 1.7786 against 1.7778.
  if (std::abs(ratio - target) < 0.01) return std::nullopt;
  int cw = w;
  int ch = h;
  if (target < ratio) {
    cw = static_cast<int>(std::round(target * h));
  } else {
    ch = static_cast<int>(std::round(w / target));
  }
  if (cw <= 1 || ch <= 1) return std::nullopt;
  // NV12 shares one Cb/Cr pair among 2x2 pixels, so sizes and offsets must be even. 1280x720 to
  // portrait gives 405, kept as 404, at x = 438.
  cw &= ~1;
  ch &= ~1;
  return CropRect{((w - cw) / 2) & ~1, ((h - ch) / 2) & ~1, cw, ch};
}

PixelBufferRef FrameCropper::crop(const PixelBuffer& frame, int orientationWish) {
  const auto rect = centreCrop(frame.width(), frame.height(), orientationWish);
  if (!rect || frame.format() != PixelFormat::NV12) return nullptr;
  // A pool serves one size, so a change of crop size replaces it.
  if (!pool_ || poolWidth_ != rect->width || poolHeight_ != rect->height) {
    pool_ = std::make_unique<PixelBufferPool>(PixelFormat::NV12, rect->width, rect->height);
    poolWidth_ = rect->width;
    poolHeight_ = rect->height;
  }
  auto out = pool_->buffer();
  if (!out) return nullptr;
  // Luma rows from y, chroma rows from y / 2; x is even, so it starts on a whole Cb/Cr pair.
  for (int plane = 0; plane < 2; ++plane) {
    const int rows = plane == 0 ? rect->height : rect->height / 2;
    const int top = plane == 0 ? rect->y : rect->y / 2;
    for (int i = 0; i < rows; ++i) {
      // Copied row by row because the two strides may differ. An interleaved chroma row spans as
      // many bytes as a luma row, so x and width serve both planes.
      std::memcpy(out->data(plane) + static_cast<size_t>(out->stride(plane)) * static_cast<size_t>(i),
                  frame.data(plane) + static_cast<size_t>(frame.stride(plane)) * static_cast<size_t>(top + i) +
                      static_cast<size_t>(rect->x),
                  static_cast<size_t>(rect->width));
    }
  }
  return out;
}

}  // namespace brevanta
