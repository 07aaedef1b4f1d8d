/*
 * Checks format choice, wish defaults, the format list text and the centre crop, mostly through
 * tables of inputs and expected results. The format tests build their formats with fmt and
 * noRates, while the last test runs FrameCropper on real pixel buffers filled with a known
 * pattern. Table rows are traced by name or size, so a failure shows which case broke.
 */
#include "session/camera_format.h"

#include "session/camera_crop.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace brevanta {
namespace {

// One range from 1 to maxRate; only the upper end matters to the code under test.
CameraFormat fmt(int w, int h, double maxRate) {
  return CameraFormat{CameraPixelFormat::NV12, w, h, {FrameRateRange{1, maxRate}}};
}

// An empty range list, which bestFrameRate reads as 30.
CameraFormat noRates(int w, int h) { return CameraFormat{CameraPixelFormat::NV12, w, h, {}}; }

TEST(CameraFormatTest, ChoiceTable) {
  struct Case {
    const char* what;
    std::vector<CameraFormat> formats;
    CameraWish wish;
    int width, height, rate;
  };
  // Each row isolates one step of the choice. In the row with rates within 0.5, 29.97 and 30 both
  // pass the rate filter and differ by only 0.03, so 1280x720 wins on shape and its rate rounds to
  // 30. The 16:9 pair appears in both orders to show that list order does not decide it.
  const std::vector<Case> cases = {
      {"over the edge is out", {fmt(1920, 1080, 30), fmt(1280, 720, 30), fmt(640, 480, 30)}, {1280, 30, 0}, 1280, 720, 30},
      {"rate filter before size", {fmt(1280, 720, 30), fmt(640, 480, 60)}, {1280, 60, 0}, 640, 480, 60},
      {"nothing reaches the rate: size wins", {fmt(640, 480, 30), fmt(1280, 720, 30)}, {1280, 60, 0}, 1280, 720, 30},
      {"closer to 16:9, 720 first", {fmt(1280, 720, 30), fmt(1280, 960, 30)}, {1280, 30, 0}, 1280, 720, 30},
      {"closer to 16:9, 960 first", {fmt(1280, 960, 30), fmt(1280, 720, 30)}, {1280, 30, 0}, 1280, 720, 30},
      {"rates apart by more than 0.5", {fmt(1280, 720, 30), fmt(1280, 960, 50)}, {1280, 60, 0}, 1280, 960, 50},
      {"rates within 0.5 fall to the shape", {fmt(1280, 960, 30), fmt(1280, 720, 29.97)}, {1280, 30, 0}, 1280, 720, 30},
      {"nothing fits: smallest longer side", {fmt(1920, 1080, 30), fmt(1280, 720, 30)}, {640, 30, 0}, 1280, 720, 30},
      {"exact short side beats 16:9", {fmt(1920, 1080, 30), fmt(1920, 1440, 30)}, {1920, 30, 1440}, 1920, 1440, 30},
      {"no exact match: the fits", {fmt(1920, 1080, 30), fmt(1280, 720, 30)}, {1920, 30, 1200}, 1920, 1080, 30},
      {"no ranges counts as 30", {noRates(1280, 720), fmt(640, 480, 60)}, {1280, 30, 0}, 1280, 720, 30},
      {"rate capped by the wish", {fmt(1280, 720, 60)}, {1280, 24, 0}, 1280, 720, 24},
      {"portrait camera", {fmt(720, 1280, 30), fmt(480, 640, 30)}, {1280, 30, 0}, 720, 1280, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto choice = chooseCameraFormat(c.formats, c.wish);
    ASSERT_TRUE(choice.has_value());
    // Compared by size rather than index, so the sizes within a row must differ for the check to
    // tell formats apart.
    EXPECT_EQ(c.formats[choice->index].width, c.width);
    EXPECT_EQ(c.formats[choice->index].height, c.height);
    EXPECT_EQ(choice->rate, c.rate);
  }
  // An empty list is the one input that gives no choice.
  EXPECT_FALSE(chooseCameraFormat({}, CameraWish{}).has_value());
}

TEST(CameraFormatTest, WishDefaults) {
  const auto w = CameraWish::sanitized(0, 0, 0);
  EXPECT_EQ(w.edge, 1280);
  EXPECT_EQ(w.fps, 30);
  EXPECT_EQ(w.shortSide, 0);
  const auto v = CameraWish::sanitized(1920, 60, -5);
  EXPECT_EQ(v.edge, 1920);
  EXPECT_EQ(v.fps, 60);
  // A negative short side is kept as given and means any, like 0.
  EXPECT_EQ(v.shortSide, -5);
}

TEST(CameraFormatTest, ListText) {
  EXPECT_EQ(cameraFormatListText({}), "");
  // One entry per size with its highest rate (a size offered as YUYV and MJPEG counts once), largest
  // area first, a format without ranges at 30, rates rounded half away from zero.
  std::vector<CameraFormat> formats = {fmt(640, 480, 30), fmt(1280, 720, 10), noRates(1920, 1080),
                                       fmt(1280, 720, 59.94), fmt(800, 600, 14.5)};
  // The two 1280x720 entries now differ in pixel format but still merge, because the list is keyed
  // by size alone.
  formats[1].pixelFormat = CameraPixelFormat::YUYV;
  // For 1280x720 the rates 10 and 59.94 become 10 and 60, and 60 is kept. 14.5 rounds up to 15.
  EXPECT_EQ(cameraFormatListText(formats), "1920x1080@30,1280x720@60,800x600@15,640x480@30");

  std::vector<CameraFormat> many;
  // Twenty distinct sizes, given smallest first. Sorting puts i = 20, 1280x720, in front, and the
  // cap of 14 entries ends the list at i = 7, 448x252.
  for (int i = 1; i <= 20; ++i) many.push_back(fmt(64 * i, 36 * i, 30));
  const auto text = cameraFormatListText(many);
  EXPECT_EQ(std::count(text.begin(), text.end(), ',') + 1, 14);
  EXPECT_EQ(text.substr(0, text.find(',')), "1280x720@30");
  EXPECT_EQ(text.substr(text.rfind(',') + 1), "448x252@30");
}

TEST(CameraCropTest, CropTable) {
  struct Case {
    int w, h, orientation;
    bool cropped;
    CropRect rect;
  };
  // 640x480 to portrait is 270 wide, and its offset of 185 drops to the even 184. A square frame
  // counts as landscape: 1080 / (16/9) is 607.5, rounded to 608, leaving 236 rows above. At 3x2
  // the portrait width rounds to 1, so there is no crop.
  const Case cases[] = {
      {1280, 720, 0, false, {}},
      {1280, 720, 1, false, {}},
      {1280, 720, 2, true, {438, 0, 404, 720}},
      {640, 480, 0, true, {0, 60, 640, 360}},
      {640, 480, 2, true, {184, 0, 270 & ~1, 480}},
      {720, 1280, 0, false, {}},
      {720, 1280, 7, false, {}},  // unknown wishes follow the frame
      {720, 1280, 1, true, {0, 438, 720, 404}},
      {1080, 1080, 0, true, {0, 236, 1080, 608}},
      {1, 720, 2, false, {}},
      {3, 2, 2, false, {}},  // too small to keep two columns
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " o" + std::to_string(c.orientation));
    const auto rect = centreCrop(c.w, c.h, c.orientation);
    ASSERT_EQ(rect.has_value(), c.cropped);
    // The rectangle may only be read when there is one; rows without a crop end here.
    if (!rect) continue;
    EXPECT_EQ(rect->x, c.rect.x);
    EXPECT_EQ(rect->y, c.rect.y);
    EXPECT_EQ(rect->width, c.rect.width);
    EXPECT_EQ(rect->height, c.rect.height);
  }
}

TEST(CameraCropTest, CopiesTheCentreOfBothPlanesAndLeavesOtherLayoutsAlone) {
  auto frame = PixelBuffer::create(PixelFormat::NV12, 64, 48);
  for (int p = 0; p < 2; ++p) {
    for (int y = 0; y < frame->planeHeight(p); ++y) {
      for (int x = 0; x < frame->planeRowBytes(p); ++x) {
        // The values rise by one per row and per byte, so a copy shifted by one either way shows
        // up. Luma stays at 110 or below and chroma starts at 128, so swapped planes show up too.
        frame->data(p)[frame->stride(p) * y + x] = static_cast<uint8_t>(p * 128 + y + x);
      }
    }
  }
  FrameCropper cropper;
  const auto out = cropper.crop(*frame, kFollowFrame);  // 64x48 -> 64x36 from y = 6
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->width(), 64);
  EXPECT_EQ(out->height(), 36);
  for (int p = 0; p < 2; ++p) {
    // Chroma has half the rows, so a crop from luma row 6 starts at chroma row 3.
    const int top = p == 0 ? 6 : 3;
    for (int y = 0; y < out->planeHeight(p); ++y) {
      for (int x = 0; x < out->planeRowBytes(p); ++x) {
        ASSERT_EQ(out->data(p)[out->stride(p) * y + x], static_cast<uint8_t>(p * 128 + y + top + x)) << p << " " << x << "," << y;
      }
    }
  }
  // The same cropper now needs 26x48 instead of 64x36, which also exercises replacing the pool.
  // The offset (64 - 26) / 2 = 19 drops to 18.
  const auto portrait = cropper.crop(*frame, kForcePortrait);  // 26 wide (27 rounded down) from x = 18
  ASSERT_NE(portrait, nullptr);
  EXPECT_EQ(portrait->width(), 26);
  EXPECT_EQ(portrait->data(0)[0], frame->data(0)[18]);
  EXPECT_EQ(portrait->data(1)[0], frame->data(1)[18]);  // a whole Cb/Cr pair

  // This size would be cropped as NV12, so the null comes from the format check alone.
  auto i420 = PixelBuffer::create(PixelFormat::I420, 64, 48);
  EXPECT_EQ(cropper.crop(*i420, kFollowFrame), nullptr);
}

}  // namespace
}  // namespace brevanta
