#include "platform/frame_marks.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/pixel_transfer.h"
#include "platform/test_pattern.h"

namespace brevanta {
namespace {

TEST(FrameMarksTest, ReadBackAfterScalingAndConversion) {
  for (PixelFormat format : {PixelFormat::NV12, PixelFormat::I420}) {
    auto picture = PixelBuffer::create(format, 1280, 720);
    drawTestPattern(*picture, 17);
    const FrameMark mark{0x0123'4567'89AB'CDEFull, 4242};
    ASSERT_TRUE(burnFrameMark(*picture, mark));
    EXPECT_EQ(readFrameMark(*picture), mark);

    // What a guest's decoder hands over after the host scaled the program down.
    PixelTransfer transfer;
    auto small = PixelBuffer::create(PixelFormat::BGRA, 640, 360);
    ASSERT_TRUE(transfer.transfer(*picture, *small));
    EXPECT_EQ(readFrameMark(*small), mark);
  }
}

TEST(FrameMarksTest, NoiseSurvivesAndDamageIsRefused) {
  auto picture = PixelBuffer::create(PixelFormat::I420, 640, 360);
  drawTestPattern(*picture, 3);
  const FrameMark mark{987'654'321'000ull, 7};
  ASSERT_TRUE(burnFrameMark(*picture, mark));
  // Compression-like noise of +-40 on every sample keeps every block on its side of the threshold.
  for (int y = 0; y < picture->height(); ++y) {
    uint8_t* row = picture->data(0) + y * picture->stride(0);
    for (int x = 0; x < picture->width(); ++x) row[x] = static_cast<uint8_t>(std::clamp(row[x] + ((x * 7 + y * 13) % 81) - 40, 0, 255));
  }
  EXPECT_EQ(readFrameMark(*picture), mark);

  // One flipped block fails the check instead of giving a wrong time.
  const int block = picture->width() / 40;
  for (int y = block; y < 2 * block; ++y) {
    uint8_t* row = picture->data(0) + y * picture->stride(0);
    for (int x = 5 * block; x < 6 * block; ++x) row[x] = static_cast<uint8_t>(255 - row[x]);
  }
  EXPECT_FALSE(readFrameMark(*picture));

  auto plain = PixelBuffer::create(PixelFormat::NV12, 1280, 720);
  drawTestPattern(*plain, 1);
  EXPECT_FALSE(readFrameMark(*plain));
  auto tiny = PixelBuffer::create(PixelFormat::NV12, 96, 64);
  EXPECT_FALSE(burnFrameMark(*tiny, mark));
}

}  // namespace
}  // namespace brevanta
