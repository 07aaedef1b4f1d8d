/*
 * Checks the size arithmetic by table, then runs real pictures through one CameraScaler to see its
 * pool reused and replaced. The steps of the second test build on each other, since they share
 * that scaler.
 */
#include "link/camera_scaler.h"
#include "platform/test_pattern.h"

#include <gtest/gtest.h>

namespace brevanta {
namespace {

// Edge 1 shows the minimum: 1080 / 1920 is 0 in integers and becomes 2. An edge equal to the long
// side needs no scaling.
TEST(CameraScalerTest, SizeForEdgeInIntegers) {
  struct Case {
    int32_t w, h, edge;
    std::optional<PictureSize> expected;
  } cases[] = {
      {1920, 1080, 1280, PictureSize{1280, 720}},
      {1920, 1080, 980, PictureSize{980, 550}},  // a floating scale factor gives 978
      {1920, 1080, 1279, PictureSize{1278, 718}},
      {1920, 1080, 2000, std::nullopt},
      {1920, 1080, 1920, std::nullopt},
      {1920, 1080, 0, std::nullopt},
      {1080, 1920, 960, PictureSize{540, 960}},  // portrait: the long side is the height
      {1920, 1080, 1, PictureSize{2, 2}},
      {1000, 1000, 999, PictureSize{998, 998}},
  };
  for (const auto& c : cases) {
    const auto size = scaledSizeForEdge(c.w, c.h, c.edge);
    // A mismatch must stop the test here, because the lines below read the expected value whenever
    // a size was returned.
    ASSERT_EQ(size.has_value(), c.expected.has_value()) << c.w << "x" << c.h << " edge " << c.edge;
    if (size) {
      EXPECT_EQ(size->width, c.expected->width) << c.edge;
      EXPECT_EQ(size->height, c.expected->height) << c.edge;
    }
  }
}

TEST(CameraScalerTest, ScalesInTheCameraFormatAndReusesThePool) {
  CameraScaler scaler;
  auto camera = PixelBuffer::create(PixelFormat::NV12, 1920, 1080);
  drawTestPattern(*camera, 3);
  auto first = scaler.scaled(camera, 980);
  ASSERT_NE(first, camera);
  EXPECT_EQ(first->format(), PixelFormat::NV12);
  EXPECT_EQ(first->width(), 980);
  EXPECT_EQ(first->height(), 550);
  // Only the address is kept. The picture must be released before the next call, otherwise the
  // pool could not hand out the same memory again.
  const uint8_t* memory = first->data(0);
  first.reset();
  auto second = scaler.scaled(camera, 980);
  EXPECT_EQ(second->data(0), memory) << "the released picture comes back from the pool";
  EXPECT_EQ(scaler.poolSize(), (PictureSize{980, 550}));
  EXPECT_EQ(scaler.scaled(camera, 4000), camera) << "no upscaling";
  auto smaller = scaler.scaled(camera, 640);
  EXPECT_EQ(smaller->width(), 640);
  EXPECT_EQ(scaler.poolSize(), (PictureSize{640, 360}));
}

}  // namespace
}  // namespace brevanta
