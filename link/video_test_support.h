// Helpers shared by the video codec tests and benchmarks: an encoded clip and picture quality. Header only,
// so that none of it ends up in the link library.
#pragma once

#include "link/bv_video_encoder.h"
#include "platform/pixel_buffer.h"
#include "platform/test_pattern.h"

#include <cmath>
#include <cstring>

#include <cstdint>
#include <mutex>
#include <vector>

namespace brevanta::testing {

struct EncodedUnit {
  std::vector<uint8_t> data;
  uint32_t timestamp = 0;
  bool key = false;
};

// Collects what an encoder delivers.
class EncodedClip {
public:
  void attach(BVVideoEncoder& encoder);
  std::vector<EncodedUnit> units() const;
  size_t count() const;

private:
  mutable std::mutex m_;
  std::vector<EncodedUnit> units_;
};

// Frame i of the moving noisy pattern, as the camera would hand it over.
inline PixelBufferRef cameraFrame(int width, int height, int index, PixelFormat format = PixelFormat::NV12);

// Encodes `frames` pictures at `fps`, one at a time (waiting for each, so none is dropped as late);
// `beforeFrame(i)` runs before frame i is submitted.
template <typename F>
void encodeFrames(BVVideoEncoder& encoder, int width, int height, int fps, int first, int frames, F beforeFrame) {
  for (int i = first; i < first + frames; ++i) {
    beforeFrame(i);
    encoder.encode(cameraFrame(width, height, i), MediaTime{i, fps});
    encoder.completeFrames();
  }
}

// Luma PSNR in dB of a decoded picture (I420 or I420_10) against pattern frame `index`.
inline double lumaPsnr(const PixelBuffer& decoded, int index);

// Definitions.


inline void EncodedClip::attach(BVVideoEncoder& encoder) {
  encoder.setOnFrame([this](const std::vector<uint8_t>& data, uint32_t timestamp, bool key) {
    std::lock_guard lock(m_);
    units_.push_back(EncodedUnit{data, timestamp, key});
  });
}

inline std::vector<EncodedUnit> EncodedClip::units() const {
  std::lock_guard lock(m_);
  return units_;
}

inline size_t EncodedClip::count() const {
  std::lock_guard lock(m_);
  return units_.size();
}

inline PixelBufferRef cameraFrame(int width, int height, int index, PixelFormat format) {
  auto picture = PixelBuffer::create(format, width, height);
  drawTestPattern(*picture, index);
  return picture;
}

inline double lumaPsnr(const PixelBuffer& decoded, int index) {
  auto reference = PixelBuffer::create(PixelFormat::I420, decoded.width(), decoded.height());
  drawTestPattern(*reference, index);
  const bool tenBit = isTenBit(decoded.format());
  double sum = 0;
  for (int y = 0; y < decoded.height(); ++y) {
    const uint8_t* row = decoded.data(0) + static_cast<size_t>(decoded.stride(0)) * y;
    const uint8_t* ref = reference->data(0) + static_cast<size_t>(reference->stride(0)) * y;
    for (int x = 0; x < decoded.width(); ++x) {
      double v = row[x];
      if (tenBit) {
        uint16_t s;
        std::memcpy(&s, row + 2 * x, 2);
        v = s / 4.0;
      }
      const double d = v - ref[x];
      sum += d * d;
    }
  }
  const double mse = sum / (static_cast<double>(decoded.width()) * decoded.height());
  return mse <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace brevanta::testing
