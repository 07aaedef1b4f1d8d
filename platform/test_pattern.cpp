/*
 * Draws the luma as two moving waves with a checkered box travelling over them and noise on top,
 * then the chroma as waves without noise. One template covers the four YUV formats, with store()
 * fitting each 8-bit value to the sample layout. The result depends only on size, format, index
 * and seed, so a frame can be drawn again exactly.
 */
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

// Writes one 8-bit sample value in the picture's own sample layout.
template <PixelFormat F>
inline void store(uint8_t* row, int x, int value8) {
  if constexpr (F == PixelFormat::NV12 || F == PixelFormat::I420) {
    row[x] = static_cast<uint8_t>(value8);
  } else {
    // P010 keeps its ten bits at the top of the word, I420_10 at the bottom: 235 becomes 60160 or
    // 940.
    const uint16_t v = static_cast<uint16_t>(F == PixelFormat::P010 ? value8 << 8 : value8 << 2);
    std::memcpy(row + 2 * x, &v, 2);
  }
}

int clamp8(int v) { return v < 16 ? 16 : v > 235 ? 235 : v; }

template <PixelFormat F>
void draw(PixelBuffer& picture, int index, uint32_t seed) {
  const auto& wave = waveTable();
  // Xorshift cannot leave a zero state; the added 1 keeps seed 0 with index 0 away from it.
  Noise noise{seed * 2654435761u + static_cast<uint32_t>(index) * 40503u + 1u};
  const int w = picture.width();
  const int h = picture.height();
  const int boxSize = h / 5;
  const int boxX = (index * 7) % (w > boxSize ? w - boxSize : 1);
  // At a height of 480 the box is 96 high and swings 120 around 192, from 72 to 312, so it stays
  // inside the picture.
  const int boxY = (h - boxSize) / 2 + wave[(index * 3) & 255] * (h / 4) / 60;
  for (int y = 0; y < h; ++y) {
    uint8_t* row = picture.data(0) + static_cast<size_t>(picture.stride(0)) * y;
    const bool boxRow = y >= boxY && y < boxY + boxSize;
    for (int x = 0; x < w; ++x) {
      // Masking with 255 also wraps negative positions into the table: -3 reads entry 253.
      int v = 120 + wave[(x + 6 * index) & 255] / 2 + wave[((y + (x >> 1)) - 3 * index) & 255] / 2;
      if (boxRow && x >= boxX && x < boxX + boxSize) v = ((x ^ y) & 16) ? 220 : 40;
      store<F>(row, x, clamp8(v + noise.next()));
    }
  }
  constexpr bool interleaved = F == PixelFormat::NV12 || F == PixelFormat::P010;
  for (int y = 0; y < picture.planeHeight(1); ++y) {
    uint8_t* row1 = picture.data(1) + static_cast<size_t>(picture.stride(1)) * y;
    uint8_t* row2 = interleaved ? nullptr : picture.data(2) + static_cast<size_t>(picture.stride(2)) * y;
    const int v = 128 + wave[(y * 2 - index + 64) & 255] / 3;
    // Rounding up gives an odd last column its chroma sample.
    for (int x = 0; x < (w + 1) / 2; ++x) {
      const int u = 128 + wave[(x + 2 * index) & 255] / 3;
      if constexpr (interleaved) {
        store<F>(row1, 2 * x, u);
        store<F>(row1, 2 * x + 1, v);
      } else {
        store<F>(row1, x, u);
        store<F>(row2, x, v);
      }
    }
  }
}

}  // namespace

void drawTestPattern(PixelBuffer& picture, int index, uint32_t seed) {
  switch (picture.format()) {
    case PixelFormat::NV12: draw<PixelFormat::NV12>(picture, index, seed); break;
    case PixelFormat::I420: draw<PixelFormat::I420>(picture, index, seed); break;
    case PixelFormat::P010: draw<PixelFormat::P010>(picture, index, seed); break;
    case PixelFormat::I420_10: draw<PixelFormat::I420_10>(picture, index, seed); break;
    case PixelFormat::BGRA: break;
  }
}

}  // namespace brevanta
