/*
 * Drives CameraSender with a fake clock and a factory of recording encoders, then checks which
 * encoders were made and what each was asked to do. The fixture's frame() sends a picture stamped
 * with the fake clock; encoder() returns the newest encoder, while made keeps replaced ones open
 * to inspection. A new encoder appears only when a picture arrives, so tests send a frame after a
 * change before they look at settings.
 */
#include "link/camera_sender.h"

#include "platform/test_pattern.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace brevanta {
namespace {

using namespace std::chrono_literals;

// Records what the camera road asks of its encoder.
struct FakeEncoder final : CameraEncoder {
  struct Picture {
    int width, height;
    PixelFormat format;
    MediaTime time;
    uint8_t y, cb, cr;  // the first pixel
  };
  explicit FakeEncoder(CameraEncoderSettings s) : settings(s) {}
  void setBitrate(int32_t bps) override {
    std::lock_guard lock(m);
    bitrates.push_back(bps);
  }
  void setPeakFactor(double peak) override {
    std::lock_guard lock(m);
    peaks.push_back(peak);
  }
  void requestKeyFrame() override {
    std::lock_guard lock(m);
    ++keyRequests;
  }
  void encode(PixelBufferRef p, MediaTime t) override {
    std::lock_guard lock(m);
    const bool nv12 = p->format() == PixelFormat::NV12;
    // NV12 interleaves chroma in plane 1, so its first two bytes are the first pixel's Cb and Cr.
    // Other formats record zeros.
    pictures.push_back({p->width(), p->height(), p->format(), t, p->data(0)[0], nv12 ? p->data(1)[0] : uint8_t{0},
                        nv12 ? p->data(1)[1] : uint8_t{0}});
  }
  void invalidate() override {
    std::lock_guard lock(m);
    invalidated = true;
  }
  // Returns a copy, so a test can read it without holding the lock.
  std::vector<Picture> taken() {
    std::lock_guard lock(m);
    return pictures;
  }

  // The settings at creation; later rate and peak changes show up only in the lists below.
  const CameraEncoderSettings settings;
  std::mutex m;
  std::vector<int32_t> bitrates;
  std::vector<double> peaks;
  int keyRequests = 0;
  bool invalidated = false;
  std::vector<Picture> pictures;
};

class CameraSenderTest : public ::testing::Test {
protected:
  CameraSenderTest() {
    camera = CameraSender::create(
        [this](const CameraEncoderSettings& s, CameraEncoder::Output) -> std::shared_ptr<CameraEncoder> {
          std::lock_guard lock(m);
          // Returns before recording, so a refused attempt does not raise madeCount.
          if (refuse || (refuseTenBit && s.tenBit)) return nullptr;
          made.push_back(std::make_shared<FakeEncoder>(s));
          return made.back();
        },
        nullptr, clock);
    camera->setMaxVideoBitrate(20'000'000);
    // Makes 20 Mbps the cap that a wish without a bitrate returns to; the stored default is
    // otherwise 0.
    camera->keepDefaultMaxBitrate();
  }
  // The factory captures this fixture, so the road is ended while the fixture's members still
  // exist.
  ~CameraSenderTest() override { camera->stop(); }

  std::shared_ptr<FakeEncoder> encoder() {
    std::lock_guard lock(m);
    return made.empty() ? nullptr : made.back();
  }
  size_t madeCount() {
    std::lock_guard lock(m);
    return made.size();
  }
  // A camera picture stamped with the clock, as the camera hands it over.
  void frame(int w = 1920, int h = 1080) {
    auto p = PixelBuffer::create(PixelFormat::NV12, w, h);
    drawTestPattern(*p, 0);
    // If the clock has not moved since the last picture, forwardTime adds a millisecond, so tests
    // may send frames back to back.
    camera->submitVideo(p, MediaTime{clock.nowNanos() / 1000, 1'000'000});
  }

  // Declared before camera, which keeps a reference to it, so it is destroyed after camera.
  FakeClock clock;
  std::mutex m;
  bool refuse = false;
  bool refuseTenBit = false;
  std::vector<std::shared_ptr<FakeEncoder>> made;
  std::shared_ptr<CameraSender> camera;
};

// Without a REMB the nominal for 1080p applies: 4 Mbps for codec 0, 6 Mbps for codec 1. A REMB of
// 3,000,000 gives nine tenths, 2,700,000. A speed test of 2,500,000 caps at 2,500,000 / 1250 =
// 2000 kbps, and nine tenths of that is 1,800,000.
TEST_F(CameraSenderTest, EncoderGetsTheBudgetOfItsSize) {
  struct Case {
    int64_t codec;
    uint32_t remb;
    int32_t speed;
    int32_t bitrate;
  } cases[] = {{0, 0, 0, 4'000'000}, {1, 0, 0, 6'000'000}, {0, 3'000'000, 0, 2'700'000}, {0, 3'000'000, 2'500'000, 1'800'000}};
  for (const auto& c : cases) {
    auto sender = CameraSender::create(
        [&](const CameraEncoderSettings& s, CameraEncoder::Output) {
          made.push_back(std::make_shared<FakeEncoder>(s));
          return made.back();
        },
        nullptr, clock);
    sender->setMaxVideoBitrate(20'000'000);
    sender->setCodec(c.codec);
    sender->setSpeedUploadBps(c.speed);
    // Comes before the first picture, so the figure has to be stored and applied when the encoder
    // is made. Zero here means that no REMB is sent.
    if (c.remb) sender->applyVideoBudget(c.remb);
    auto p = PixelBuffer::create(PixelFormat::NV12, 1920, 1080);
    sender->submitVideo(p, MediaTime{1, 30});
    ASSERT_TRUE(encoder());
    EXPECT_EQ(encoder()->settings.bitrate, c.bitrate) << "codec " << c.codec << " REMB " << c.remb;
    EXPECT_EQ(encoder()->settings.width, 1920);
    EXPECT_EQ(encoder()->settings.keyFrameSeconds, 2.0);
    EXPECT_EQ(encoder()->settings.peakFactor, 1.5);
    sender->stop();
  }
}

TEST_F(CameraSenderTest, TiersLimitThePictureAndTheRembPausesAndResumes) {
  frame();
  ASSERT_EQ(madeCount(), 1u);
  camera->applyVideoBudget(700'000);  // tier 1: edge 960
  frame();
  ASSERT_EQ(madeCount(), 2u);
  EXPECT_EQ(encoder()->settings.width, 960);
  EXPECT_EQ(encoder()->settings.height, 540);
  // The replaced encoder must be told to end, although made still holds it.
  EXPECT_TRUE(made[0]->invalidated);
  // The new encoder's rate follows the REMB (nominal 2 M for 960x540, nine tenths of 700 k).
  EXPECT_EQ(encoder()->settings.bitrate, 630'000);

  camera->applyVideoBudget(100'000);  // room 55,500: paused
  EXPECT_TRUE(camera->snapshot().suspended);
  EXPECT_TRUE(encoder()->invalidated);
  frame();
  EXPECT_EQ(madeCount(), 2u) << "no picture is encoded while paused";

  camera->applyVideoBudget(160'000);  // room 100,000: on again, still tier 0
  EXPECT_FALSE(camera->snapshot().suspended);
  frame();
  ASSERT_EQ(madeCount(), 3u);
  EXPECT_EQ(encoder()->settings.width, 640);
  // Nine tenths of the 160,000 that ended the pause, although no encoder existed when that figure
  // came.
  EXPECT_EQ(encoder()->settings.bitrate, 144'000);

  // The first figure starts the hold and the sixth comes 5 s after it, just enough to climb from
  // tier 0 straight to tier 3.
  for (int s = 0; s < 6; ++s) {
    clock.advanceSeconds(1);
    camera->applyVideoBudget(3'000'000);
  }
  EXPECT_EQ(camera->snapshot().tier, 3);
  // No picture has come since the climb, so the small encoder is still in use. Its nominal of
  // 2,000,000 is below nine tenths of 3,000,000, which is 2,700,000.
  EXPECT_EQ(encoder()->bitrates.back(), 2'000'000) << "nominal of the 640x360 encoder, below the REMB's share";
  frame();
  EXPECT_EQ(encoder()->settings.width, 1920) << "tier 3 has no edge limit";

  camera->applyVideoBudget(100'000'001);  // nonsense: ignored
  EXPECT_EQ(camera->snapshot().videoBudgetBps, 3'000'000);
}

TEST_F(CameraSenderTest, EncoderWishChangesInPlaceOrMakesANewEncoder) {
  frame();
  auto first = encoder();
  EncoderWish wish;
  wish.kbps = 3000;
  camera->applyEncoderWish(wish);
  // A new bitrate alone must not cost a new encoder.
  EXPECT_EQ(madeCount(), 1u);
  EXPECT_EQ(first->bitrates.back(), 3'000'000) << "capped nominal, in place";
  wish.peak = 200;
  camera->applyEncoderWish(wish);
  EXPECT_EQ(first->peaks.back(), 2.0);
  camera->applyEncoderWish(wish);  // the same again: nothing
  EXPECT_EQ(first->peaks.size(), 1u);

  wish.mode = 2;
  camera->applyEncoderWish(wish);
  // The mode change drops the encoder at once; its successor waits for the next frame.
  EXPECT_TRUE(first->invalidated);
  frame();
  ASSERT_EQ(madeCount(), 2u);
  EXPECT_TRUE(encoder()->settings.constantBitrate);
  EXPECT_EQ(encoder()->settings.bitrate, 3'000'000);
  // The peak wish given to the first encoder carries over to its successor.
  EXPECT_EQ(encoder()->settings.peakFactor, 2.0);

  wish.kbps = 0;  // back to the cap at start
  wish.mode = 0;
  wish.keyFrame = 4;
  wish.priority = 2;
  camera->applyEncoderWish(wish);
  frame();
  ASSERT_EQ(madeCount(), 3u);
  EXPECT_EQ(encoder()->settings.keyFrameSeconds, 4.0);
  EXPECT_EQ(encoder()->settings.priority, 2);
  // With the cap back at 20 Mbps, the 4 Mbps nominal of 1080p decides again.
  EXPECT_EQ(encoder()->settings.bitrate, 4'000'000);
  EXPECT_EQ(camera->maxVideoBitrate(), 20'000'000);

  // 10-bit where it cannot be made: 8-bit instead.
  refuseTenBit = true;
  wish.profile = 2;
  camera->applyEncoderWish(wish);
  frame();
  // The factory is called twice for this frame, but the refused 10-bit attempt is not recorded, so
  // the count rises by one.
  ASSERT_EQ(madeCount(), 4u);
  EXPECT_FALSE(encoder()->settings.tenBit);
}

TEST_F(CameraSenderTest, QualityWishScalesAndAsksForAKeyFrame) {
  frame();
  auto first = encoder();
  QualityWish wish{960, 30, 1000, 1};
  camera->applyQualityWish(wish);
  EXPECT_EQ(first->keyRequests, 1);
  // 1000 kbps is 1,000,000 bit/s, of which nine tenths go to the encoder.
  EXPECT_EQ(first->bitrates.back(), 900'000);
  camera->applyQualityWish(QualityWish{960, 30, 1000, 2});  // only the revision: nothing
  EXPECT_EQ(first->bitrates.size(), 1u);
  frame();
  EXPECT_EQ(encoder()->settings.width, 960);
  EXPECT_EQ(encoder()->settings.height, 540);
  camera->applyVideoBudget(700'000);
  frame();
  EXPECT_EQ(encoder()->settings.width, 960) << "the host's edge wins over the tier";
}

TEST_F(CameraSenderTest, KeyFrameRequestsAreAnsweredByTheNextPicture) {
  frame();
  // The gaps add up to requests at 0, 0.01, 0.03, 0.06 and 0.16 s. Those at 0.01 and 0.03 fall
  // within 33.3 ms of the first and are dropped.
  for (double gap : {0.0, 0.01, 0.02, 0.03, 0.1}) {
    clock.advanceSeconds(gap);
    camera->requestKeyFrameNow();
  }
  EXPECT_EQ(encoder()->keyRequests, 3) << "at 0, 0.06 and 0.16 s: requests within a frame interval (30 fps) are one";
}

TEST_F(CameraSenderTest, EqualTimesMoveOnByAMillisecond) {
  EXPECT_EQ(camera->forwardTime(MediaTime{1, 30}).value, 1);
  const MediaTime second = camera->forwardTime(MediaTime{1, 30});
  // 1/30 s is 3000 ticks at 90 kHz, and the added millisecond is 90 more. The time itself is now
  // 34,333 microseconds, which rounds to 3090 ticks.
  EXPECT_EQ(timestamp90k(second), 3000u + 90u);
  const MediaTime third = camera->forwardTime(MediaTime{2'000'000, 1'000'000});
  // Already later than the last time, so it passes unchanged.
  EXPECT_EQ(third.value, 2'000'000);
}

TEST_F(CameraSenderTest, BlackFramesWhileMutedOnTheCameraClock) {
  camera->sendBlackFrame();
  EXPECT_EQ(madeCount(), 0u) << "no black picture while the camera is on";
  camera->setVideoMuted(true);
  camera->sendBlackFrame();
  ASSERT_TRUE(encoder());
  auto black = encoder()->taken().front();
  EXPECT_EQ(black.width, 1280) << "muted before any picture: 1280 x 720";
  EXPECT_EQ(black.height, 720);
  EXPECT_EQ(black.y, 16);
  EXPECT_EQ(black.cb, 128);
  EXPECT_EQ(black.cr, 128);
  frame();
  EXPECT_EQ(encoder()->taken().size(), 1u) << "camera pictures are dropped while muted";

  camera->setVideoMuted(false);
  frame();
  // The camera's 1920 x 1080 differs from the 1280 x 720 of the black picture, hence a second
  // encoder.
  ASSERT_EQ(madeCount(), 2u);
  camera->setVideoMuted(true);
  // The key request of the unmute went to the first encoder, so the second counts only the new
  // mute.
  EXPECT_EQ(encoder()->keyRequests, 1) << "the first picture after the switch is whole";
  for (int i = 0; i < 10; ++i) {
    clock.advance(200ms);
    camera->sendBlackFrame();
  }
  const auto muted = encoder()->taken();
  // One camera picture and ten black ones.
  ASSERT_EQ(muted.size(), 11u);
  for (const auto& p : muted) EXPECT_EQ(p.width, 1920) << "the encoder's own size";
  EXPECT_EQ(muted.back().time.value, clock.nowNanos() / 1000) << "black pictures carry the clock's time";

  // Camera pictures after the unmute carry their own times: had the black pictures run ahead on another
  // clock, every camera time would be "not later" and crawl by 1 ms a picture.
  camera->setVideoMuted(false);
  // Each step of 33 ms exceeds the last time given out, so forwardTime has nothing to adjust.
  for (int i = 0; i < 5; ++i) {
    clock.advance(33ms);
    frame();
    EXPECT_EQ(encoder()->taken().back().time.value, clock.nowNanos() / 1000);
  }
  // Too small a budget for a picture: the road pauses and drops its encoder, and the black tick
  // below must not make another.
  camera->applyVideoBudget(90'000);
  camera->setVideoMuted(true);
  camera->sendBlackFrame();
  EXPECT_FALSE(camera->snapshot().hasEncoder) << "no black pictures while paused";
}

TEST_F(CameraSenderTest, NoEncoderAfterStop) {
  frame();
  // Muted first so that the black tick below passes the mute test and only the stop can hold it
  // back. The unmute further down does the same for the camera picture.
  camera->setVideoMuted(true);
  camera->stop();
  EXPECT_TRUE(made[0]->invalidated);
  // A black tick or a camera picture already on its way when the road stops must not bring an encoder back.
  camera->sendBlackFrame();
  camera->setVideoMuted(false);
  frame();
  EXPECT_EQ(madeCount(), 1u);
  EXPECT_FALSE(camera->snapshot().hasEncoder);
}

TEST_F(CameraSenderTest, AnEncoderThatCannotBeMadeIsTriedAgain) {
  refuse = true;
  frame();
  EXPECT_FALSE(camera->snapshot().hasEncoder);
  // The second frame has the same size, frame rate and codec as the refused one, so the remembered
  // settings must not pass for a live encoder.
  refuse = false;
  frame();
  EXPECT_TRUE(camera->snapshot().hasEncoder);
}

// Pictures may come before the link has settled its codec; the encoder then follows the codec chosen.
TEST_F(CameraSenderTest, ACodecSettledAfterTheFirstPicturesMakesAnEncoderOfThatKind) {
  frame();
  ASSERT_EQ(madeCount(), 1u);
  EXPECT_EQ(encoder()->settings.kind, 0);
  camera->setCodec(1);
  frame();
  ASSERT_EQ(madeCount(), 2u);
  EXPECT_EQ(encoder()->settings.kind, 1);
  EXPECT_TRUE(made.front()->invalidated);
  // The codec is unchanged now, so the second encoder is kept.
  frame();
  EXPECT_EQ(madeCount(), 2u);
}

}  // namespace
}  // namespace brevanta
