#include "platform/test_pattern.h"

#include <array>
#include <cmath>
#include <cstring>

namespace brevanta {
namespace {

const std::array<int, 256>& waveTable() {
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = static_cast<int>(std::lround(60.0 * std::sin(i * 2.0 * M_PI / 256.0)));
    return t;
  }();
  return table;
}

struct Noise {
  uint32_t state;
  int next() {  // -2..2
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<int>(state % 5) - 2;
  }
};

void put(PixelBuffer& p, int plane, int x, int y, int value8) {
  uint8_t* row = p.data(plane) + static_cast<size_t>(p.stride(plane)) * static_cast<size_t>(y);
  switch (p.format()) {
    case PixelFormat::NV12:
    case PixelFormat::I420: row[x] = static_cast<uint8_t>(value8); break;
    case PixelFormat::I420_10: {
      const uint16_t v = static_cast<uint16_t>(value8 << 2);
      std::memcpy(row + 2 * x, &v, 2);
      break;
    }
    case PixelFormat::P010: {
      const uint16_t v = static_cast<uint16_t>(value8 << 8);
      std::memcpy(row + 2 * x, &v, 2);
      break;
    }
    case PixelFormat::BGRA: break;
  }
}

int clamp8(int v) { return v < 16 ? 16 : v > 235 ? 235 : v; }

}  // namespace

void drawTestPattern(PixelBuffer& picture, int index, uint32_t seed) {
  if (picture.format() == PixelFormat::BGRA) return;
  const auto& wave = waveTable();
  Noise noise{seed * 2654435761u + static_cast<uint32_t>(index) * 40503u + 1u};
  const int w = picture.width();
  const int h = picture.height();
  const int boxSize = h / 5;
  const int boxX = (index * 7) % (w > boxSize ? w - boxSize : 1);
  const int boxY = (h - boxSize) / 2 + wave[(index * 3) & 255] * (h / 4) / 60;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int v = 120 + wave[(x + 6 * index) & 255] / 2 + wave[((y + (x >> 1)) - 3 * index) & 255] / 2;
      if (x >= boxX && x < boxX + boxSize && y >= boxY && y < boxY + boxSize) v = ((x ^ y) & 16) ? 220 : 40;
      put(picture, 0, x, y, clamp8(v + noise.next()));
    }
  }
  const bool interleaved = picture.format() == PixelFormat::NV12 || picture.format() == PixelFormat::P010;
  for (int y = 0; y < picture.planeHeight(1); ++y) {
    for (int x = 0; x < (w + 1) / 2; ++x) {
      const int u = 128 + wave[(x + 2 * index) & 255] / 3;
      const int v = 128 + wave[(y * 2 - index + 64) & 255] / 3;
      if (interleaved) {
        put(picture, 1, 2 * x, y, u);
        put(picture, 1, 2 * x + 1, y, v);
      } else {
        put(picture, 1, x, y, u);
        put(picture, 2, x, y, v);
      }
    }
  }
}

}  // namespace brevanta
