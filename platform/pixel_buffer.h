// A reference-counted picture in one of the layouts the camera, the codecs and the screen exchange.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

namespace brevanta {

enum class PixelFormat {
  NV12,     // 8-bit 4:2:0, Y plane then interleaved CbCr (the camera's)
  I420,     // 8-bit 4:2:0, three planes
  P010,     // 10-bit 4:2:0 in the high bits of 16-bit words, Y then interleaved CbCr
  I420_10,  // 10-bit 4:2:0 in the low bits of 16-bit words, three planes
  BGRA,     // 32-bit B, G, R, A
};

bool isTenBit(PixelFormat format);

class PixelBuffer {
public:
  static constexpr int kMaxSide = 16384;

  // A new picture with its own memory, or null when a side is outside 1..kMaxSide. Contents undefined.
  static std::shared_ptr<PixelBuffer> create(PixelFormat format, int width, int height);
  // A picture over planes that `owner` keeps alive (a decoder's frame, for instance).
  static std::shared_ptr<PixelBuffer> wrap(PixelFormat format, int width, int height,
                                           const std::array<uint8_t*, 3>& planes,
                                           const std::array<int, 3>& strides, std::shared_ptr<void> owner);

  PixelFormat format() const { return format_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int planeCount() const;
  uint8_t* data(int plane) { return planes_[plane]; }
  const uint8_t* data(int plane) const { return planes_[plane]; }
  int stride(int plane) const { return strides_[plane]; }
  int planeHeight(int plane) const;
  int planeRowBytes(int plane) const;

  // Video black: Y 16 and Cb/Cr 128 (64 and 512 in 10 bits), opaque black for BGRA. Zero bytes would be
  // dark green in YUV.
  void fillBlack();

private:
  PixelBuffer(PixelFormat format, int width, int height);

  PixelFormat format_;
  int width_;
  int height_;
  std::array<uint8_t*, 3> planes_{};
  std::array<int, 3> strides_{};
  std::shared_ptr<void> storage_;
};

using PixelBufferRef = std::shared_ptr<PixelBuffer>;

}  // namespace brevanta
