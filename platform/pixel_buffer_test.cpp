/*
 * Tests picture memory, the pool that recycles it and the conversions between formats. The buffer
 * tests look at corner samples and at the limits of size and stride, the pool test follows one
 * block of memory through release and reuse, and the transfer tests compare luma with a pattern
 * drawn directly in the target format or look at single samples.
 */
#include "platform/pixel_buffer.h"
#include "platform/pixel_buffer_pool.h"
#include "platform/pixel_transfer.h"
#include "platform/test_pattern.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace brevanta {
namespace {

// x counts 16-bit samples, while the stride is in bytes, hence 2 * x. memcpy avoids reading a
// uint16_t through a byte pointer.
uint16_t sample16(const PixelBuffer& p, int plane, int x, int y) {
  uint16_t v;
  std::memcpy(&v, p.data(plane) + static_cast<size_t>(p.stride(plane)) * y + 2 * x, 2);
  return v;
}

TEST(PixelBufferTest, BlackIsVideoBlackInEveryFormat) {
  struct Case {
    PixelFormat format;
    int luma, chroma;  // the sample values, as stored
  };
  const Case cases[] = {
      {PixelFormat::NV12, 16, 128},
      {PixelFormat::I420, 16, 128},
      {PixelFormat::P010, 64 << 6, 512 << 6},
      {PixelFormat::I420_10, 64, 512},
  };
  for (const auto& c : cases) {
    auto p = PixelBuffer::create(c.format, 33, 17);  // odd sides: chroma rounds up
    ASSERT_TRUE(p);
    // New memory is undefined and could hold the right value by chance; zeroing luma first means
    // the 16 or 64 must come from fillBlack.
    std::memset(p->data(0), 0, static_cast<size_t>(p->stride(0)) * p->planeHeight(0));
    p->fillBlack();
    for (int plane = 0; plane < p->planeCount(); ++plane) {
      const int expected = plane == 0 ? c.luma : c.chroma;
      // Index of the last stored sample, not pixel: at width 33 the chroma rows of NV12 and P010
      // both end at 33 (17 pairs), those of I420 at 16.
      const int lastX = p->planeRowBytes(plane) / (isTenBit(c.format) ? 2 : 1) - 1;
      const int lastY = p->planeHeight(plane) - 1;
      for (auto [x, y] : {std::pair{0, 0}, std::pair{lastX, lastY}}) {
        const int v = isTenBit(c.format) ? sample16(*p, plane, x, y) : p->data(plane)[p->stride(plane) * y + x];
        EXPECT_EQ(v, expected) << "format " << static_cast<int>(c.format) << " plane " << plane;
      }
    }
  }
  auto bgra = PixelBuffer::create(PixelFormat::BGRA, 4, 2);
  bgra->fillBlack();
  // Second row, byte 12: the fourth and last pixel of the 4x2 picture.
  const uint8_t* px = bgra->data(0) + bgra->stride(0) + 12;
  EXPECT_EQ(px[0] | px[1] | px[2], 0);
  EXPECT_EQ(px[3], 255);
}

TEST(PixelBufferTest, RefusesImpossibleSizesAndShortStrides) {
  EXPECT_FALSE(PixelBuffer::create(PixelFormat::NV12, 0, 10));
  EXPECT_FALSE(PixelBuffer::create(PixelFormat::NV12, 10, -1));
  EXPECT_FALSE(PixelBuffer::create(PixelFormat::BGRA, PixelBuffer::kMaxSide + 1, 2));
  uint8_t plane[64];
  // Eight BGRA pixels need 32 bytes, so a stride of 16 is too short; four need exactly 16, which
  // the next line accepts.
  EXPECT_FALSE(PixelBuffer::wrap(PixelFormat::BGRA, 8, 2, {plane, nullptr, nullptr}, {16, 0, 0}, nullptr));
  EXPECT_TRUE(PixelBuffer::wrap(PixelFormat::BGRA, 4, 2, {plane, nullptr, nullptr}, {16, 0, 0}, nullptr));
}

TEST(PixelBufferPoolTest, ReleasedPicturesAreReusedAndOutliveThePool) {
  auto pool = std::make_unique<PixelBufferPool>(PixelFormat::NV12, 64, 32, 2);
  auto a = pool->buffer();
  ASSERT_TRUE(a);
  const uint8_t* memory = a->data(0);
  auto b = pool->buffer();
  // `a` is still held, so the pool has to create a second picture.
  EXPECT_NE(b->data(0), memory);
  // Dropping the only reference puts the picture on the free list, where the next buffer() call
  // finds it.
  a.reset();
  auto c = pool->buffer();
  EXPECT_EQ(c->data(0), memory);
  pool.reset();
  c->fillBlack();  // still valid after the pool is gone
  EXPECT_EQ(c->data(0)[0], 16);
}

// Compares 8-bit luma over a's size; b must be at least as large. Identical planes give 99 instead
// of a division by zero.
double lumaPsnr(const PixelBuffer& a, const PixelBuffer& b) {
  double sum = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const double d = a.data(0)[a.stride(0) * y + x] - b.data(0)[b.stride(0) * y + x];
      sum += d * d;
    }
  }
  const double mse = sum / (a.width() * a.height());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(PixelTransferTest, ConvertsAndScalesFaithfully) {
  auto nv12 = PixelBuffer::create(PixelFormat::NV12, 640, 360);
  drawTestPattern(*nv12, 3);
  auto reference = PixelBuffer::create(PixelFormat::I420, 640, 360);
  drawTestPattern(*reference, 3);
  PixelTransfer transfer;
  auto i420 = PixelBuffer::create(PixelFormat::I420, 640, 360);
  ASSERT_TRUE(transfer.transfer(*nv12, *i420));
  // Equality with 99 asks for every luma sample to match.
  EXPECT_EQ(lumaPsnr(*i420, *reference), 99);  // same size: luma copied exactly
  auto half = PixelBuffer::create(PixelFormat::I420, 320, 180);
  ASSERT_TRUE(transfer.transfer(*nv12, *half));
  auto back = PixelBuffer::create(PixelFormat::I420, 640, 360);
  ASSERT_TRUE(transfer.transfer(*half, *back));
  // A low bar, since halving and enlarging again loses fine detail: 20 dB is a mean squared error
  // of about 650, or 25 levels per sample. It still catches a picture that is garbled or out of
  // place.
  EXPECT_GT(lumaPsnr(*back, *reference), 20);
}

TEST(PixelTransferTest, BlackBgraBecomesVideoBlack) {
  auto bgra = PixelBuffer::create(PixelFormat::BGRA, 64, 64);
  bgra->fillBlack();
  auto nv12 = PixelBuffer::create(PixelFormat::NV12, 64, 64);
  PixelTransfer transfer;
  ASSERT_TRUE(transfer.transfer(*bgra, *nv12));
  EXPECT_EQ(nv12->data(0)[10 * nv12->stride(0) + 10], 16);
  // Chroma row 5, byte 10 is the Cb of pair 5, which belongs to the luma sample at 10,10 checked
  // above.
  EXPECT_EQ(nv12->data(1)[5 * nv12->stride(1) + 10], 128);
}

TEST(PixelTransferTest, ReportsAConversionItCannotComplete) {
  // libswscale cannot build a filter for this ratio; the caller must not send the unwritten picture.
  auto tiny = PixelBuffer::create(PixelFormat::NV12, 2, 2);
  tiny->fillBlack();
  auto huge = PixelBuffer::create(PixelFormat::I420, PixelBuffer::kMaxSide, PixelBuffer::kMaxSide);
  PixelTransfer transfer;
  // From 2 to 16384 is 8192 times per side. The call has to return false here, not leave `huge`
  // undefined and report success.
  EXPECT_FALSE(transfer.transfer(*tiny, *huge));
}

}  // namespace
}  // namespace brevanta
