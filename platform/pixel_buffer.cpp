/*
 * Works out how each pixel format is laid out in memory and builds pictures on that. The plane
 * count, row bytes and plane heights follow from format and size alone; create uses them to size
 * one block for all planes, wrap to check planes supplied from outside, and fillBlack to walk the
 * samples. Either way storage_ holds what keeps the planes alive.
 */
#include "platform/pixel_buffer.h"

#include <cstdlib>
#include <cstring>

namespace brevanta {
namespace {

constexpr int kAlign = 64;

// Rounds up to a multiple of 64: 33 becomes 64, 64 stays, 65 becomes 128.
int alignUp(int v) { return (v + kAlign - 1) / kAlign * kAlign; }

// `count` is in samples, not bytes. memcpy stores the value in the machine's byte order without
// needing an aligned row.
void fill16(uint8_t* row, int count, uint16_t value) {
  for (int i = 0; i < count; ++i) std::memcpy(row + 2 * i, &value, 2);
}

}  // namespace

bool isTenBit(PixelFormat format) { return format == PixelFormat::P010 || format == PixelFormat::I420_10; }

PixelBuffer::PixelBuffer(PixelFormat format, int width, int height)
    : format_(format), width_(width), height_(height) {}

int PixelBuffer::planeCount() const {
  switch (format_) {
    case PixelFormat::NV12:
    case PixelFormat::P010: return 2;
    case PixelFormat::I420:
    case PixelFormat::I420_10: return 3;
    case PixelFormat::BGRA: return 1;
  }
  return 0;
}

// Chroma rounds up so that an odd last row still has its colour: 17 rows give 9.
int PixelBuffer::planeHeight(int plane) const {
  if (plane == 0 || format_ == PixelFormat::BGRA) return height_;
  return (height_ + 1) / 2;
}

// Bytes in use per row, without padding. An NV12 picture 33 wide has 17 CbCr pairs, so 34 chroma
// bytes; P010 doubles that to 68.
int PixelBuffer::planeRowBytes(int plane) const {
  const int bytesPerSample = isTenBit(format_) ? 2 : 1;
  const int chromaWidth = (width_ + 1) / 2;
  switch (format_) {
    case PixelFormat::BGRA: return width_ * 4;
    case PixelFormat::NV12:
    case PixelFormat::P010: return (plane == 0 ? width_ : chromaWidth * 2) * bytesPerSample;
    case PixelFormat::I420:
    case PixelFormat::I420_10: return (plane == 0 ? width_ : chromaWidth) * bytesPerSample;
  }
  return 0;
}

std::shared_ptr<PixelBuffer> PixelBuffer::create(PixelFormat format, int width, int height) {
  // Comes before any size arithmetic; the limit keeps the int products in range.
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return nullptr;
  std::shared_ptr<PixelBuffer> buffer(new PixelBuffer(format, width, height));
  size_t total = 0;
  std::array<size_t, 3> offsets{};
  // Planes follow each other in one block. NV12 at 33x17 has strides of 64, so chroma starts at 64
  // * 17 = 1088 and the total is 1088 + 64 * 9 = 1664. Strides are multiples of 64, so each plane
  // starts aligned and the total is a multiple of the alignment, as aligned_alloc requires.
  for (int p = 0; p < buffer->planeCount(); ++p) {
    buffer->strides_[p] = alignUp(buffer->planeRowBytes(p));
    offsets[p] = total;
    total += static_cast<size_t>(buffer->strides_[p]) * static_cast<size_t>(buffer->planeHeight(p));
  }
  void* memory = std::aligned_alloc(kAlign, total);
  if (!memory) return nullptr;
  buffer->storage_ = std::shared_ptr<void>(memory, std::free);
  for (int p = 0; p < buffer->planeCount(); ++p) buffer->planes_[p] = static_cast<uint8_t*>(memory) + offsets[p];
  return buffer;
}

std::shared_ptr<PixelBuffer> PixelBuffer::wrap(PixelFormat format, int width, int height,
                                               const std::array<uint8_t*, 3>& planes,
                                               const std::array<int, 3>& strides, std::shared_ptr<void> owner) {
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return nullptr;
  std::shared_ptr<PixelBuffer> buffer(new PixelBuffer(format, width, height));
  for (int p = 0; p < buffer->planeCount(); ++p) {
    // Also refuses negative strides, so bottom-up pictures cannot be wrapped.
    if (!planes[p] || strides[p] < buffer->planeRowBytes(p)) return nullptr;
  }
  buffer->planes_ = planes;
  buffer->strides_ = strides;
  // A null owner is accepted; the caller must then keep the planes alive itself.
  buffer->storage_ = std::move(owner);
  return buffer;
}

void PixelBuffer::fillBlack() {
  for (int p = 0; p < planeCount(); ++p) {
    const int rowBytes = planeRowBytes(p);
    for (int y = 0; y < planeHeight(p); ++y) {
      uint8_t* row = planes_[p] + static_cast<size_t>(strides_[p]) * static_cast<size_t>(y);
      switch (format_) {
        case PixelFormat::BGRA:
          for (int x = 0; x < width_; ++x) {
            row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = 0;
            row[4 * x + 3] = 255;
          }
          break;
        case PixelFormat::NV12:
        case PixelFormat::I420: std::memset(row, p == 0 ? 16 : 128, static_cast<size_t>(rowBytes)); break;
        // P010 keeps its ten bits at the top of the word, so 64 is stored as 4096 and 512 as
        // 32768.
        case PixelFormat::P010: fill16(row, rowBytes / 2, static_cast<uint16_t>((p == 0 ? 64 : 512) << 6)); break;
        case PixelFormat::I420_10: fill16(row, rowBytes / 2, p == 0 ? 64 : 512); break;
      }
    }
  }
}

}  // namespace brevanta
