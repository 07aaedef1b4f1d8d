// Scales camera pictures down to a long edge, reusing one transfer session and one pool of pictures while
// the target size stays the same.
#pragma once

#include "platform/pixel_buffer.h"
#include "platform/pixel_buffer_pool.h"
#include "platform/pixel_transfer.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace brevanta {

struct PictureSize {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const PictureSize&) const = default;
};

// The size of a width x height picture brought down to a long edge of `edge`: each side × edge / the
// longer side in integers, then even, at least 2. None when no scaling is needed (edge below 1, or not
// smaller than either side).
std::optional<PictureSize> scaledSizeForEdge(int32_t width, int32_t height, int32_t edge);

// Not thread-safe: its owner serialises the calls.
class CameraScaler {
public:
  // The picture scaled to `edge`, in the camera's pixel format; the camera's own picture when no scaling
  // is needed or scaling fails (the frame then goes out unscaled).
  PixelBufferRef scaled(const PixelBufferRef& camera, int32_t edge);
  // Drops the session and the pool.
  void reset();
  PictureSize poolSize() const { return _poolSize; }

private:
  std::unique_ptr<PixelTransfer> _transfer;
  std::unique_ptr<PixelBufferPool> _pool;
  PictureSize _poolSize;
};

}  // namespace brevanta
