// Reuses pictures of one format and size, so that a steady stream of frames allocates nothing.
#pragma once

#include "platform/pixel_buffer.h"

#include <memory>

namespace brevanta {

class PixelBufferPool {
public:
  // Keeps at most `maxFree` released pictures for reuse.
  PixelBufferPool(PixelFormat format, int width, int height, int maxFree = 6);
  ~PixelBufferPool();
  PixelBufferPool(const PixelBufferPool&) = delete;
  PixelBufferPool& operator=(const PixelBufferPool&) = delete;

  PixelFormat format() const { return format_; }
  int width() const { return width_; }
  int height() const { return height_; }

  // A picture whose memory returns to the pool when its last reference goes (even after the pool is gone,
  // when it is simply freed); null when the size is impossible.
  PixelBufferRef buffer();

  struct State;

private:
  PixelFormat format_;
  int width_;
  int height_;
  std::shared_ptr<State> state_;
};

}  // namespace brevanta
