#include "link/camera_quality_governor.h"

#include <gtest/gtest.h>

namespace brevanta {
namespace {

// A guest live for 10 s, last changed 10 s ago, frames arriving at 30 fps, asked for 1920 @ 30.
GovernorInput settled(double decoded, int32_t kbps, int32_t edge = 1920) {
  GovernorInput in;
  in.now = 1000;
  in.liveSince = 990;
  in.changedAt = 990;
  in.decodedFPS = decoded;
  in.rtpFPS = 30;
  in.commonEdge = 1920;
  in.commonFPS = 30;
  in.quality = {edge, 0, kbps, 4};
  return in;
}

TEST(CameraQualityGovernorTest, LeavesAloneWhatItCannotJudge) {
  GovernorInput young = settled(2, 3000);
  young.liveSince = 997;  // live for 3 s
  GovernorInput idle = settled(2, 3000);
  idle.rtpFPS = 0.3;
  GovernorInput held = settled(2, 3000);
  held.holdUntil = 1001;
  GovernorInput ownUplink = settled(4, 3000);  // the guest's own upload is the bottleneck
  ownUplink.reportedUpBps = 150'000;
  for (const GovernorInput& in : {young, idle, held, ownUplink}) {
    const GovernorDecision d = governCameraQuality(in);
    EXPECT_TRUE(d.skip);
    EXPECT_FALSE(d.askKeyFrame);
    EXPECT_FALSE(d.change);
  }
}

TEST(CameraQualityGovernorTest, StepsDown) {
  struct Case {
    const char* name;
    double decoded;
    int32_t kbps, edge;
    double reportedUp;
    int32_t newEdge, newKbps;
    bool keyBeforeChange;
  } cases[] = {
      // 1920 @ 30 needs 4354, floor 1741: the bitrate falls, the edge stays.
      {"bitrate only", 10, 3000, 1920, 0, 1920, 2250, false},
      // 1350 would be below the floor: the edge steps to 1280 at min(need 1935, 1800).
      {"edge", 10, 1800, 1920, 0, 1280, 1800, false},
      // Frames arrive, pictures do not: a key frame first, then a step down.
      {"stalled", 2, 3000, 1920, 0, 1920, 2250, true},
      // The guest's own report of 3,600 kbit/s up bounds the new bitrate at three quarters.
      {"uplink", 15, 3000, 1920, 3'600'000, 1920, 2700, false},
      // At 550 kbit/s or less the next step is the floor of 300.
      {"floor", 10, 500, 640, 0, 640, 300, false},
  };
  for (const Case& c : cases) {
    GovernorInput in = settled(c.decoded, c.kbps, c.edge);
    in.reportedUpBps = c.reportedUp;
    const GovernorDecision d = governCameraQuality(in);
    EXPECT_FALSE(d.skip) << c.name;
    EXPECT_EQ(d.askKeyFrame, c.keyBeforeChange) << c.name;
    ASSERT_TRUE(d.change) << c.name;
    EXPECT_TRUE(d.down) << c.name;
    EXPECT_EQ(d.quality, (QualityWish{c.newEdge, 0, c.newKbps, 5})) << c.name;
    EXPECT_TRUE(d.keyFrameAfterChange) << c.name;  // every step down asks for a fresh picture
  }
}

TEST(CameraQualityGovernorTest, FiguresBeyondWhatALinkCarriesAreBounded) {
  // A guest's display may carry any finite number. Read as 100 Mbit/s, an absurd uplink leaves the step down
  // to the decoding rate (3000 -> 2250, as without a report), and the logged uplink stays a real figure.
  for (double up : {5e12, 1e300}) {
    for (bool reported : {true, false}) {
      GovernorInput in = settled(10, 3000);
      (reported ? in.reportedUpBps : in.upBps) = up;
      const GovernorDecision d = governCameraQuality(in);
      ASSERT_TRUE(d.change) << up;
      EXPECT_EQ(d.quality, (QualityWish{1920, 0, 2250, 5})) << up;
      EXPECT_EQ(d.uplinkKbps, 100'000) << up;
    }
  }
}

TEST(CameraQualityGovernorTest, MediumDecodingStepsDownAfterFourSeconds) {
  GovernorInput in = settled(20, 3000);
  GovernorDecision d = governCameraQuality(in);
  EXPECT_FALSE(d.change);
  EXPECT_EQ(d.mediumSince, 1000);
  in.mediumSince = d.mediumSince;
  in.now = 1003.9;
  EXPECT_FALSE(governCameraQuality(in).change);
  in.now = 1004;
  d = governCameraQuality(in);
  EXPECT_TRUE(d.change);
  EXPECT_EQ(d.quality.kbps, 2750);
  // A change less than 2 s ago holds the next step.
  in.changedAt = 1003;
  EXPECT_FALSE(governCameraQuality(in).change);
}

TEST(CameraQualityGovernorTest, StepsUpAfterSmoothDecoding) {
  GovernorInput in = settled(30, 1000);
  GovernorDecision d = governCameraQuality(in);
  EXPECT_FALSE(d.change);  // smooth from now on
  in.goodSince = d.goodSince;
  in.now += 2.5;
  d = governCameraQuality(in);
  ASSERT_TRUE(d.change);
  EXPECT_FALSE(d.down);
  EXPECT_EQ(d.quality.kbps, 1250);
  EXPECT_FALSE(d.keyFrameAfterChange);

  // Within 8 s of a step down nothing rises.
  in.downAt = in.now - 7;
  EXPECT_FALSE(governCameraQuality(in).change);

  // At the need of 1280 while 1920 was asked for: straight back to 1920 with 250 kbit/s more.
  GovernorInput edge = settled(30, 1935, 1280);
  edge.goodSince = edge.now - 3;
  d = governCameraQuality(edge);
  ASSERT_TRUE(d.change);
  EXPECT_EQ(d.quality, (QualityWish{1920, 0, 2185, 5}));
  EXPECT_TRUE(d.keyFrameAfterChange);

  // At the requested edge and its need: nothing to do, and the smooth stretch keeps its start.
  GovernorInput top = settled(30, 4354);
  top.goodSince = top.now - 3;
  d = governCameraQuality(top);
  EXPECT_FALSE(d.change);
  EXPECT_EQ(d.goodSince, top.goodSince);
}

TEST(CameraQualityGovernorTest, ASmallRequestNeverChangesTheEdge) {
  GovernorInput in = settled(5, 2000, 320);
  in.requestEdge = 320;
  const GovernorDecision d = governCameraQuality(in);
  ASSERT_TRUE(d.change);
  EXPECT_EQ(d.quality.edge, 320);
  EXPECT_EQ(d.quality.kbps, 1500);
}

TEST(FrameRateWindowTest, ARateEndsWhenTheFramesStop) {
  FrameRateWindow window;
  double t = 100;
  for (int i = 0; i < 41; ++i, t += 0.05) window.count(t);
  EXPECT_NEAR(window.rate(t), 20, 0.6);
  // No frame for 2 s: the window closes empty when the governor looks.
  t += 2.1;
  EXPECT_EQ(window.rate(t), 0);

  // With the stale 20 fps gone, a guest whose frames stopped is neither asked for key frames nor stepped
  // down again and again.
  GovernorInput in = settled(0, 3000);
  in.rtpFPS = window.rate(t + 2);
  const GovernorDecision d = governCameraQuality(in);
  EXPECT_TRUE(d.skip);
  EXPECT_FALSE(d.askKeyFrame);
}

}  // namespace
}  // namespace brevanta
