// Helpers shared by the video codec tests and benchmarks: an encoded clip and picture quality. Header only,
// so that none of it ends up in the link library.
#pragma once

#include "link/bv_video_encoder.h"
#include "platform/pixel_buffer.h"
#include "platform/test_pattern.h"

#include <cmath>
#include <cstring>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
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
// The same figure against an 8-bit luma plane of the decoded picture's size.
inline double lumaPsnr(const PixelBuffer& decoded, const uint8_t* reference, size_t referenceStride);

// The luma planes of the pattern frames sent last, so that measuring each picture shown does not draw its
// frame again: drawing a 720p frame costs about ten times measuring a picture against it. Holds the
// `capacity` planes kept or drawn last (of any size); thread safe.
class PatternLuma {
public:
  using Plane = std::shared_ptr<const std::vector<uint8_t>>;  // rows packed, width bytes each
  explicit PatternLuma(size_t capacity) : capacity_(capacity) {}
  // Keeps the luma plane of `picture`, pattern frame `index` as cameraFrame draws it (in any 8-bit layout:
  // the pattern's luma is the same in each).
  void keep(const PixelBuffer& picture, int index);
  // Frame `index` at width x height, drawn (and kept) when it is not held.
  Plane plane(int index, int width, int height);
  // Luma PSNR of a decoded picture against frame `index` at its size, as lumaPsnr(decoded, index).
  double psnr(const PixelBuffer& decoded, int index);

private:
  using Key = std::tuple<int, int, int>;  // index, width, height
  void insert(const Key& key, Plane plane);
  const size_t capacity_;
  std::mutex m_;
  std::map<Key, Plane> planes_;
  std::deque<Key> order_;  // oldest first
};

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
  return lumaPsnr(decoded, reference->data(0), static_cast<size_t>(reference->stride(0)));
}

inline double lumaPsnr(const PixelBuffer& decoded, const uint8_t* reference, size_t referenceStride) {
  // Squared differences summed in integers: in quarter steps for 10 bits, whose samples are compared at
  // 8-bit scale. Every partial sum is far below 2^53, so the figure is the one a sum in doubles gives.
  const bool tenBit = isTenBit(decoded.format());
  int64_t sum = 0;
  for (int y = 0; y < decoded.height(); ++y) {
    const uint8_t* row = decoded.data(0) + static_cast<size_t>(decoded.stride(0)) * y;
    const uint8_t* ref = reference + referenceStride * static_cast<size_t>(y);
    int64_t rowSum = 0;
    if (tenBit) {
      for (int x = 0; x < decoded.width(); ++x) {
        uint16_t s;
        std::memcpy(&s, row + 2 * x, 2);
        const int64_t d = s - 4 * ref[x];
        rowSum += d * d;
      }
    } else {
      uint32_t squares = 0;  // at most 16384 * 255^2
      for (int x = 0; x < decoded.width(); ++x) {
        const int d = row[x] - ref[x];
        squares += static_cast<uint32_t>(d * d);
      }
      rowSum = squares;
    }
    sum += rowSum;
  }
  const double squares = tenBit ? static_cast<double>(sum) / 16 : static_cast<double>(sum);
  const double mse = squares / (static_cast<double>(decoded.width()) * decoded.height());
  return mse <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The luma plane of a picture with its rows packed.
inline std::shared_ptr<const std::vector<uint8_t>> packedLuma(const PixelBuffer& picture) {
  const size_t width = static_cast<size_t>(picture.width());
  auto luma = std::make_shared<std::vector<uint8_t>>(width * static_cast<size_t>(picture.height()));
  for (int y = 0; y < picture.height(); ++y) {
    std::memcpy(luma->data() + width * static_cast<size_t>(y),
                picture.data(0) + static_cast<size_t>(picture.stride(0)) * static_cast<size_t>(y), width);
  }
  return luma;
}

inline void PatternLuma::keep(const PixelBuffer& picture, int index) {
  insert({index, picture.width(), picture.height()}, packedLuma(picture));
}

inline PatternLuma::Plane PatternLuma::plane(int index, int width, int height) {
  const Key key{index, width, height};
  {
    std::lock_guard lock(m_);
    if (auto it = planes_.find(key); it != planes_.end()) return it->second;
  }
  auto drawn = PixelBuffer::create(PixelFormat::I420, width, height);
  drawTestPattern(*drawn, index);
  auto luma = packedLuma(*drawn);
  insert(key, luma);
  return luma;
}

inline double PatternLuma::psnr(const PixelBuffer& decoded, int index) {
  const Plane reference = plane(index, decoded.width(), decoded.height());
  return lumaPsnr(decoded, reference->data(), static_cast<size_t>(decoded.width()));
}

inline void PatternLuma::insert(const Key& key, Plane plane) {
  std::lock_guard lock(m_);
  if (!planes_.insert_or_assign(key, std::move(plane)).second) return;
  order_.push_back(key);
  while (order_.size() > capacity_) {
    planes_.erase(order_.front());
    order_.pop_front();
  }
}

}  // namespace brevanta::testing
