// The guest's road end to end against the real gateway and the studio's web service: what the guest
// publishes comes back through the gateway, decodes, and looks like what was sent.
#include <gtest/gtest.h>

#include <iostream>

#include "tools/demo/loopback.h"

namespace brevanta::demo {
namespace {

class LoopbackE2eTest : public ::testing::TestWithParam<LoopbackOptions::Codec> {};

TEST_P(LoopbackE2eTest, PublishedPictureAndToneComeBackThroughTheGateway) {
  LoopbackOptions options;
  options.seconds = 4;
  options.width = 640;
  options.height = 360;
  options.bitrate = 1'200'000;
  options.codec = GetParam();
  options.log = [](const std::string& line) { std::cout << line << std::endl; };
  const LoopbackReport r = runLoopback(options);
  ASSERT_EQ(r.error, "");
  std::cout << r.codec << ": " << r.framesSent << " pictures sent, " << r.framesEncoded << " encoded ("
            << r.framesEncodedBeforeFirstReturn << " before the subscription delivered), " << r.framesReceived << " received, "
            << r.picturesDecoded << " decoded, PSNR mean " << r.meanPsnrDb << " dB, min " << r.minPsnrDb
            << " dB; tone " << r.audioPeakHz << " Hz" << std::endl;
  // The subscription starts a little after publishing; from then on every published frame comes back
  // (a few may still be in flight when the run ends).
  EXPECT_GE(r.framesReceived, 10);
  EXPECT_GE(r.framesReceived + 5, r.framesEncoded - r.framesEncodedBeforeFirstReturn);
  EXPECT_GT(r.picturesDecoded, r.framesReceived * 9 / 10);
  EXPECT_EQ(r.decodeFailures, 0);
  EXPECT_GT(r.meanPsnrDb, 30.0);
  EXPECT_GE(r.audioPacketsReceived, 25);  // at least half a second of the tone
  EXPECT_NEAR(r.audioPeakHz, 440.0, 15.0);
  EXPECT_GT(r.subscriberBytesReceived, 50'000u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, LoopbackE2eTest,
                         ::testing::Values(LoopbackOptions::Codec::h264, LoopbackOptions::Codec::h265),
                         [](const auto& info) { return info.param == LoopbackOptions::Codec::h265 ? "H265" : "H264"; });

}  // namespace
}  // namespace brevanta::demo
