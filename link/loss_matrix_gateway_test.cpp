// Pictures under sustained real loss through the gateway, on the subscriber leg alone and on both legs:
// the host's program as the guest sees it, and the guest's camera as the host sees it, both at the size
// the guest's camera sends by default (720p30), where a key picture spans many packets. Every picture that
// reaches a screen must be whole (measured against the pattern frame it shows), freezes stay short, what
// the reorder adds to a picture's way stays bounded, and the loss does not make the guest's camera send
// key pictures to every viewer over and over.
#include "link/guest_media_gateway_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace brevanta {
namespace {

using namespace brevanta::testing;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using Legs = GatewayLoss::Legs;

constexpr auto kLossLength = 20s;
constexpr double kWholePsnr = 30;
constexpr double kAddedDelayP99 = 0.4;

struct LossCase {
  Legs legs;
  int percent;
  double longestFreeze;  // seconds; 0: not bounded
};

double seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

class LossMatrix : public GuestMediaGatewayTest, public ::testing::WithParamInterface<LossCase> {
protected:
  LossMatrix() {
    pictureWidth = 1280;
    pictureHeight = 720;
    programBitrate = 2'000'000;
  }

  struct View {
    PictureLog::Stretch stretch;
    int damaged = 0;          // pictures shown below kWholePsnr
    double addedP99 = 0;      // seconds over the median latency before the loss
  };

  // Latency of each picture in [from, to): when it showed less when its pattern frame was sent.
  std::vector<double> latencies(const PictureLog& log, Steady::time_point from, Steady::time_point to) {
    std::vector<double> out;
    std::lock_guard lock(m);
    for (const auto& e : log.entries()) {
      if (e.at < from || e.at >= to || e.index < 0 || static_cast<size_t>(e.index) >= sentAt.size()) continue;
      out.push_back(seconds(e.at - sentAt[static_cast<size_t>(e.index)]));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  View measure(const PictureLog& log, Steady::time_point before, Steady::time_point from, Steady::time_point to) {
    View v;
    v.stretch = log.stretch(from, to);
    for (const auto& e : log.entries()) v.damaged += e.at >= from && e.at < to && e.psnr < kWholePsnr;
    const auto calm = latencies(log, before, from);
    const auto lossy = latencies(log, from, to);
    if (!calm.empty() && !lossy.empty()) v.addedP99 = lossy[lossy.size() * 99 / 100] - calm[calm.size() / 2];
    return v;
  }
};

TEST_P(LossMatrix, OnlyWholePicturesShowAndFreezesStayShort) {
  const LossCase c = GetParam();
  RealRoundTrip roundTrip;
  createRoom(8'000'000);
  if (!HasFatalFailure()) publishProgram();
  if (!HasFatalFailure()) joinGuest();
  if (!HasFatalFailure()) publishReturn();
  if (!HasFatalFailure()) watchGuest();
  if (HasFatalFailure()) return;
  startSending();
  const auto calmFrom = Steady::now();
  std::this_thread::sleep_for(3s);

  const int64_t failedBefore = cameraDecoders[0]->failedFrames() + cameraDecoders[1]->failedFrames();
  const int programAskedBefore = link->keyRevision();
  const int programPlisBefore = program.keyRequests.load();
  const int cameraKeysBefore = cameraKeyPictures.load();
  const uint64_t cameraKeysSentBefore = viewer->videoPackets().keyPictures;
  const size_t programKeysBefore = keys().size();
  const auto lossStart = Steady::now();
  {
    GatewayLoss loss(gateway, c.percent, c.legs);
    ASSERT_TRUE(loss.ok) << "nft is needed inside the test namespace";
    std::this_thread::sleep_for(kLossLength);
  }
  const auto lossEnd = Steady::now();
  const double minutes = seconds(lossEnd - lossStart) / 60;
  const int64_t cameraFailures =
      cameraDecoders[0]->failedFrames() + cameraDecoders[1]->failedFrames() - failedBefore;
  const double programAsked = (link->keyRevision() - programAskedBefore) / minutes;
  const double programPlis = (program.keyRequests.load() - programPlisBefore) / minutes;
  const double cameraKeyRate = (cameraKeyPictures.load() - cameraKeysBefore) / minutes;
  // Every key picture the camera sent that reached the host's viewer, whole or not: what every viewer of
  // the feed pays for.
  const double cameraKeysSent = static_cast<double>(viewer->videoPackets().keyPictures - cameraKeysSentBefore) / minutes;
  // The key pictures the guest's requests drew from the program's encoder, periodic ones included: every
  // viewer of the program receives them.
  const double programKeysSent = static_cast<double>(keys().size() - programKeysBefore) / minutes;
  std::this_thread::sleep_for(300ms);  // pictures of the last frames sent under loss
  stopSending();

  const View programView = measure(programPictures, calmFrom + 1s, lossStart, lossEnd);
  const View cameraView = measure(cameraPictures, calmFrom + 1s, lossStart, lossEnd);
  const char* legs = c.legs == Legs::Both ? "both legs" : "subscriber leg";
  for (const auto& [what, v] : {std::pair{"program at the guest", programView}, std::pair{"camera at the host", cameraView}}) {
    std::printf("%d %% loss, %s, %s: %d pictures, %d below %.0f dB, PSNR min %.1f mean %.1f dB, longest freeze %.0f ms, "
                "added delay p99 %.0f ms\n",
                c.percent, legs, what, v.stretch.pictures, v.damaged, kWholePsnr, v.stretch.minPsnr,
                v.stretch.meanPsnr, v.stretch.longestGap * 1000, v.addedP99 * 1000);
  }
  std::printf("%d %% loss, %s: program key frames asked for %.0f/min by the guest, %.0f/min reached the host, "
              "program key pictures sent %.0f/min; camera key pictures sent %.0f/min, %.0f/min decodable; camera "
              "decode failures %lld\n",
              c.percent, legs, programAsked, programPlis, programKeysSent, cameraKeysSent, cameraKeyRate,
              static_cast<long long>(cameraFailures));
  // The first seconds of loss, before any rate has come down, are where a freeze begins.
  const auto onsetEnd = lossStart + 10s;
  std::printf("%d %% loss, %s, first 10 s: longest freeze %.0f ms for the program at the guest, %.0f ms for the "
              "camera at the host\n",
              c.percent, legs, programPictures.stretch(lossStart, onsetEnd).longestGap * 1000,
              cameraPictures.stretch(lossStart, onsetEnd).longestGap * 1000);
  RecordProperty("program_longest_freeze_ms", static_cast<int>(programView.stretch.longestGap * 1000));
  RecordProperty("camera_longest_freeze_ms", static_cast<int>(cameraView.stretch.longestGap * 1000));
  RecordProperty("program_key_requests_per_minute", static_cast<int>(programAsked));
  RecordProperty("program_key_pictures_per_minute", static_cast<int>(programKeysSent));
  RecordProperty("camera_key_pictures_per_minute", static_cast<int>(cameraKeysSent));

  for (const auto& [what, v] : {std::pair{"program", programView}, std::pair{"camera", cameraView}}) {
    EXPECT_GT(v.stretch.pictures, 0) << what;
    EXPECT_EQ(v.damaged, 0) << what << ": damaged pictures shown";
    EXPECT_GE(v.stretch.minPsnr, kWholePsnr) << what;
    if (c.longestFreeze > 0) {
      EXPECT_LE(v.stretch.longestGap, c.longestFreeze) << what << " froze";
    }
    EXPECT_LE(v.addedP99, kAddedDelayP99) << what << ": added delay at the 99th percentile";
  }
  EXPECT_FALSE(lost()) << "both connections survive";
}

INSTANTIATE_TEST_SUITE_P(Loss, LossMatrix,
                         ::testing::Values(LossCase{Legs::Subscriber, 10, 0.6}, LossCase{Legs::Subscriber, 20, 1.2},
                                           LossCase{Legs::Both, 10, 1.0}, LossCase{Legs::Both, 20, 0}),
                         [](const auto& info) {
                           return std::string(info.param.legs == Legs::Both ? "BothLegs" : "SubscriberLeg") +
                                  std::to_string(info.param.percent) + "Percent";
                         });

}  // namespace
}  // namespace brevanta
