/*
 * Writes a capture time and frame number into a picture as a grid of black and white blocks, and
 * reads them back. Both directions take the block size from the picture's width, so a copy scaled
 * in proportion keeps its grid: blocks of 32 pixels at width 1280 become 16 at 640.
 * burnFrameMark() adds a check word, and readFrameMark() returns a mark only when that word
 * agrees.
 */
#include "platform/frame_marks.h"

#include <algorithm>

namespace brevanta {

namespace {

constexpr int kColumns = 32;
constexpr int kRows = 4;  // 64 bits of time, 32 of frame number, 32 of check
constexpr int kBlocksAcross = 40;

// The final constant keeps a black picture from passing: its words read as zero, but the check for
// a zero mark is 0xA5A5A5A5.
uint32_t checkWord(const FrameMark& mark) {
  const uint64_t t = mark.captureNanos;
  return static_cast<uint32_t>(t) ^ static_cast<uint32_t>(t >> 32) ^ (mark.frame * 0x9E3779B9u) ^ 0xA5A5A5A5u;
}

// The grid needs a block of margin above and below. The smallest width, 160, gives blocks of 4 and
// needs 24 rows.
bool fits(const PixelBuffer& picture) {
  const int block = picture.width() / kBlocksAcross;
  return block >= 4 && (kRows + 2) * block <= picture.height();
}

// Highest bit first: index 33 is bit 30 of words[1].
bool bitAt(const uint32_t (&words)[4], int index) { return (words[index / 32] >> (31 - index % 32)) & 1u; }

}  // namespace

bool burnFrameMark(PixelBuffer& picture, const FrameMark& mark) {
  const PixelFormat format = picture.format();
  if ((format != PixelFormat::NV12 && format != PixelFormat::I420) || !fits(picture)) return false;
  const uint32_t words[4] = {static_cast<uint32_t>(mark.captureNanos >> 32), static_cast<uint32_t>(mark.captureNanos),
                             mark.frame, checkWord(mark)};
  const int block = picture.width() / kBlocksAcross;
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      const uint8_t luma = bitAt(words, row * kColumns + column) ? 235 : 16;
      const int x0 = (column + 1) * block, y0 = (row + 1) * block;
      for (int y = y0; y < y0 + block; ++y) std::fill_n(picture.data(0) + y * picture.stride(0) + x0, block, luma);
      // Neutral colour under the blocks, so the pattern's colours cannot bleed into their luma.
      for (int y = y0 / 2; y < (y0 + block) / 2; ++y) {
        // NV12 interleaves two half-width chroma planes, so its byte offsets equal the luma ones;
        // I420 halves them.
        if (format == PixelFormat::NV12) {
          std::fill_n(picture.data(1) + y * picture.stride(1) + x0, block, 128);
        } else {
          std::fill_n(picture.data(1) + y * picture.stride(1) + x0 / 2, block / 2, 128);
          std::fill_n(picture.data(2) + y * picture.stride(2) + x0 / 2, block / 2, 128);
        }
      }
    }
  }
  return true;
}

std::optional<FrameMark> readFrameMark(const PixelBuffer& picture) {
  const PixelFormat format = picture.format();
  if ((format != PixelFormat::NV12 && format != PixelFormat::I420 && format != PixelFormat::BGRA) || !fits(picture)) {
    return std::nullopt;
  }
  const int block = picture.width() / kBlocksAcross;
  auto luma = [&](int x, int y) -> int {
    const uint8_t* row = picture.data(0) + y * picture.stride(0);
    if (format != PixelFormat::BGRA) return row[x];
    const uint8_t* p = row + 4 * x;
    // A rough luma with green counted twice, enough to tell black from white.
    return (p[0] + 2 * p[1] + p[2]) / 4;
  };
  uint32_t words[4] = {};
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      // The middle half of the block: its edges are where scaling and compression smear.
      const int x0 = (column + 1) * block + block / 4, y0 = (row + 1) * block + block / 4;
      const int side = std::max(block / 2, 1);
      int sum = 0;
      for (int y = y0; y < y0 + side; ++y) {
        for (int x = x0; x < x0 + side; ++x) sum += luma(x, y);
      }
      const int index = row * kColumns + column;
      // 126 lies about midway between the 16 and 235 that were written.
      if (sum / (side * side) >= 126) words[index / 32] |= 1u << (31 - index % 32);
    }
  }
  FrameMark mark{(static_cast<uint64_t>(words[0]) << 32) | words[1], words[2]};
  if (checkWord(mark) != words[3]) return std::nullopt;
  return mark;
}

}  // namespace brevanta
