#include "platform/camera_frame_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace brevanta {
namespace {

// One frame of a colour test picture recorded as a camera sends it (YUYV; MJPEG in 4:2:2 full range
// without Huffman tables, as many webcams send it), and the same picture in NV12 video range.
constexpr int kWidth = 160;
constexpr int kHeight = 96;

std::vector<uint8_t> recorded(const std::string& name) {
  std::ifstream in(std::string(BREVANTA_PLATFORM_TESTDATA) + "/" + name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// PSNR of one plane against the reference NV12 bytes.
double psnr(const PixelBuffer& picture, int plane, const std::vector<uint8_t>& reference) {
  const size_t offset = plane == 0 ? 0 : static_cast<size_t>(kWidth) * kHeight;
  double sum = 0;
  size_t n = 0;
  for (int y = 0; y < picture.planeHeight(plane); ++y) {
    for (int x = 0; x < picture.planeRowBytes(plane); ++x) {
      const double d = picture.data(plane)[static_cast<size_t>(picture.stride(plane)) * y + x] -
                       reference[offset + static_cast<size_t>(kWidth) * y + x];
      sum += d * d;
      ++n;
    }
  }
  const double mse = sum / static_cast<double>(n);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(CameraFrameConverterTest, RecordedFramesBecomeTheSamePictureInVideoRangeNv12) {
  const auto reference = recorded("camera_160x96.nv12");
  ASSERT_EQ(reference.size(), static_cast<size_t>(kWidth * kHeight * 3 / 2));

  struct Case {
    const char* file;
    CameraPixelFormat format;
    double minLuma, minChroma;
  };
  for (const Case& c : {Case{"camera_160x96.yuyv", CameraPixelFormat::YUYV, 45, 32},
                        Case{"camera_160x96.mjpeg", CameraPixelFormat::MJPEG, 38, 32}}) {
    SCOPED_TRACE(c.file);
    const auto bytes = recorded(c.file);
    ASSERT_FALSE(bytes.empty());
    CameraFrameConverter converter;
    const auto picture = converter.convert(c.format, kWidth, kHeight, bytes.data(), bytes.size());
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->format(), PixelFormat::NV12);
    EXPECT_EQ(picture->width(), kWidth);
    EXPECT_EQ(picture->height(), kHeight);
    // A full-range picture passed on as video range, or swapped chroma, costs far more than these.
    EXPECT_GT(psnr(*picture, 0, reference), c.minLuma);
    EXPECT_GT(psnr(*picture, 1, reference), c.minChroma);
  }
}

TEST(CameraFrameConverterTest, PaddedRowsAndNativeNv12AreRead) {
  const auto yuyv = recorded("camera_160x96.yuyv");
  const auto reference = recorded("camera_160x96.nv12");
  ASSERT_FALSE(yuyv.empty());
  // A driver that pads each row to 384 bytes.
  constexpr int kStride = 384;
  std::vector<uint8_t> padded(static_cast<size_t>(kStride) * kHeight, 0xEE);
  for (int y = 0; y < kHeight; ++y) {
    std::copy_n(yuyv.begin() + y * kWidth * 2, kWidth * 2, padded.begin() + y * kStride);
  }
  CameraFrameConverter converter;
  auto picture = converter.convert(CameraPixelFormat::YUYV, kWidth, kHeight, padded.data(), padded.size(), kStride);
  ASSERT_NE(picture, nullptr);
  EXPECT_GT(psnr(*picture, 0, reference), 45);

  picture = converter.convert(CameraPixelFormat::NV12, kWidth, kHeight, reference.data(), reference.size());
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(psnr(*picture, 0, reference), 99);
  EXPECT_EQ(psnr(*picture, 1, reference), 99);
}

TEST(CameraFrameConverterTest, ShortOrDamagedFramesGiveNoPicture) {
  const auto yuyv = recorded("camera_160x96.yuyv");
  const auto mjpeg = recorded("camera_160x96.mjpeg");
  CameraFrameConverter converter;
  EXPECT_EQ(converter.convert(CameraPixelFormat::YUYV, kWidth, kHeight, yuyv.data(), yuyv.size() - 1), nullptr);
  EXPECT_EQ(converter.convert(CameraPixelFormat::YUYV, kWidth, kHeight, yuyv.data(), yuyv.size(), 100), nullptr);
  EXPECT_EQ(converter.convert(CameraPixelFormat::YUYV, 0, kHeight, yuyv.data(), yuyv.size()), nullptr);
  EXPECT_EQ(converter.convert(CameraPixelFormat::NV12, kWidth, kHeight, yuyv.data(), kWidth * kHeight), nullptr);
  // A USB transfer cut short: no half-made-up picture, and no read past the bytes given.
  EXPECT_EQ(converter.convert(CameraPixelFormat::MJPEG, kWidth, kHeight, mjpeg.data(), 200), nullptr);
  EXPECT_EQ(converter.convert(CameraPixelFormat::MJPEG, kWidth, kHeight, mjpeg.data(), mjpeg.size() - 300), nullptr);
  // Zeros behind the end marker are a camera's padding, not damage.
  auto padded = mjpeg;
  padded.resize(mjpeg.size() + 512, 0);
  EXPECT_NE(converter.convert(CameraPixelFormat::MJPEG, kWidth, kHeight, padded.data(), padded.size()), nullptr);
  std::vector<uint8_t> noise(4000, 0x5A);
  noise[0] = 0xFF, noise[1] = 0xD8, noise[3998] = 0xFF, noise[3999] = 0xD9;
  EXPECT_EQ(converter.convert(CameraPixelFormat::MJPEG, kWidth, kHeight, noise.data(), noise.size()), nullptr);
  // And the next good frame still decodes.
  EXPECT_NE(converter.convert(CameraPixelFormat::MJPEG, kWidth, kHeight, mjpeg.data(), mjpeg.size()), nullptr);
}

}  // namespace
}  // namespace brevanta
