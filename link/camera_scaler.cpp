/*
 * Computes the reduced picture size in integers and scales camera pictures to it. scaled() keeps
 * its transfer session across sizes but replaces the pool when the target size or pixel format
 * changes, and hands back the input picture when it cannot deliver a scaled one.
 */
#include "link/camera_scaler.h"

#include <algorithm>

namespace brevanta {

std::optional<PictureSize> scaledSizeForEdge(int32_t width, int32_t height, int32_t edge) {
  if (edge < 1 || width < 1 || height < 1 || (edge >= width && edge >= height)) return std::nullopt;
  // Integers, not a floating scale factor: 980 / 1920 × 1920 comes out as 979.99… and would lose a pixel.
  const int64_t longSide = std::max(width, height);
  auto side = [&](int32_t s) {
    const int64_t v = static_cast<int64_t>(s) * edge / longSide;
    // Clearing the lowest bit rounds down to even: 1080 at edge 1279 gives 719, then 718. The
    // minimum of 2 keeps a very thin picture from losing a side.
    return static_cast<int32_t>(std::max<int64_t>(2, v & ~int64_t{1}));
  };
  return PictureSize{side(width), side(height)};
}

PixelBufferRef CameraScaler::scaled(const PixelBufferRef& camera, int32_t edge) {
  if (!camera) return camera;
  const auto size = scaledSizeForEdge(camera->width(), camera->height(), edge);
  if (!size) return camera;
  // Pictures from the old pool would have the wrong size or format for this target.
  if (_pool && (_poolSize != *size || _pool->format() != camera->format())) {
    _pool.reset();
    _poolSize = {};
  }
  if (!_pool) {
    _pool = std::make_unique<PixelBufferPool>(camera->format(), size->width, size->height);
    _poolSize = *size;
  }
  if (!_transfer) _transfer = std::make_unique<PixelTransfer>();
  auto out = _pool->buffer();
  if (!out || !_transfer->transfer(*camera, *out)) return camera;
  return out;
}

void CameraScaler::reset() {
  _transfer.reset();
  _pool.reset();
  _poolSize = {};
}

}  // namespace brevanta
