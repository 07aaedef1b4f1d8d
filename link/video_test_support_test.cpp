#include "link/video_test_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace brevanta::testing {
namespace {

constexpr int kWidth = 64, kHeight = 48;

// Pattern frame `index` as a decoder would hand it back, each luma sample `offset` steps of its own depth
// above the pattern's.
PixelBufferRef decodedPattern(PixelFormat format, int index, int offset) {
  auto pattern = cameraFrame(kWidth, kHeight, index, PixelFormat::I420);
  auto picture = PixelBuffer::create(format, kWidth, kHeight);
  picture->fillBlack();
  for (int y = 0; y < kHeight; ++y) {
    const uint8_t* from = pattern->data(0) + static_cast<size_t>(pattern->stride(0)) * y;
    uint8_t* to = picture->data(0) + static_cast<size_t>(picture->stride(0)) * y;
    for (int x = 0; x < kWidth; ++x) {
      if (isTenBit(format)) {
        const auto v = static_cast<uint16_t>(4 * from[x] + offset);
        std::memcpy(to + 2 * x, &v, 2);
      } else {
        to[x] = static_cast<uint8_t>(from[x] + offset);
      }
    }
  }
  return picture;
}

TEST(LumaPsnr, MeasuresAtEightBitScaleAndTheKeptLumaGivesTheDrawnFigure) {
  struct Case {
    PixelFormat format;
    int offset;
    double psnr;
  };
  const double oneStep = 10 * std::log10(255.0 * 255.0);  // every sample off by one 8-bit step
  for (const Case c : {Case{PixelFormat::I420, 0, 99}, Case{PixelFormat::I420, 1, oneStep},
                       Case{PixelFormat::I420_10, 0, 99}, Case{PixelFormat::I420_10, 2, oneStep + 10 * std::log10(4.0)},
                       Case{PixelFormat::I420_10, 4, oneStep}}) {
    SCOPED_TRACE(::testing::Message() << (isTenBit(c.format) ? "10 bits" : "8 bits") << ", offset " << c.offset);
    const auto decoded = decodedPattern(c.format, 7, c.offset);
    const double drawn = lumaPsnr(*decoded, 7);
    EXPECT_NEAR(drawn, c.psnr, 1e-9);

    PatternLuma sent(4);
    sent.keep(*cameraFrame(kWidth, kHeight, 7), 7);  // the NV12 frame a sender hands its encoder
    EXPECT_EQ(sent.psnr(*decoded, 7), drawn);
    PatternLuma none(4);  // nothing kept: drawn
    EXPECT_EQ(none.psnr(*decoded, 7), drawn);
    EXPECT_LT(sent.psnr(*decoded, 8), 30) << "measured against the neighbouring frame";
  }
}

TEST(PatternLuma, HoldsTheLastPlanesKeptAndDrawsTheRest) {
  // A black picture kept as frame 0 shows whether frame 0's plane is still the one kept.
  auto black = PixelBuffer::create(PixelFormat::NV12, kWidth, kHeight);
  black->fillBlack();
  const auto pattern0 = cameraFrame(kWidth, kHeight, 0, PixelFormat::I420);
  PatternLuma luma(2);
  luma.keep(*black, 0);
  luma.keep(*cameraFrame(kWidth, kHeight, 1), 1);
  EXPECT_EQ(luma.plane(0, kWidth, kHeight)->at(0), 16);

  const auto other = luma.plane(0, kWidth / 2, kHeight / 2);  // another size: drawn, the kept plane untouched
  ASSERT_EQ(other->size(), static_cast<size_t>(kWidth / 2 * kHeight / 2));
  EXPECT_NE(other->at(0), 16);
  // Drawing that one pushed the black plane, the oldest, out: frame 0 is drawn again.
  EXPECT_EQ(luma.plane(0, kWidth, kHeight)->at(0), pattern0->data(0)[0]);
  EXPECT_EQ(*luma.plane(0, kWidth, kHeight), *packedLuma(*pattern0));
}

}  // namespace
}  // namespace brevanta::testing
