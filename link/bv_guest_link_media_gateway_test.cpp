// The guest link's media roads in a real gateway's room. The host is played by our own Janus client: a
// program publisher with a moving picture, a return publisher with a tone, and a viewer that subscribes to
// the guest's feed and decodes its camera and microphone.
#include "link/guest_media_gateway_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <set>

namespace brevanta {
namespace {

using namespace brevanta::testing;
using janus::testing::waitUntil;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// The strongest frequency of a clean tone from its zero crossings.
double toneFrequency(const std::vector<float>& samples) {
  int crossings = 0;
  for (size_t i = 1; i < samples.size(); ++i) crossings += (samples[i - 1] < 0) != (samples[i] < 0);
  return crossings / 2.0 / (static_cast<double>(samples.size()) / 48000.0);
}

TEST_F(GuestMediaGatewayTest, CameraMicrophoneProgramAndReturnSoundFlow) {
  everythingFlowing();
  if (HasFatalFailure()) return;
  // The host's viewer asks the gateway for a lower bitrate all along: the gateway keeps that to itself.
  for (int i = 0; i < 24; ++i) {
    viewer->requestBitrate(123'456);
    std::this_thread::sleep_for(250ms);
  }
  const auto measuredTo = Steady::now();
  stopSending();

  const auto program = programPictures.stretch(measuredTo - 3s, measuredTo);
  report("program at the guest", program);
  EXPECT_GT(program.pictures, 60);
  EXPECT_GE(program.minPsnr, 35);
  EXPECT_LT(program.longestGap, 0.5);
  ASSERT_GT(programPictures.count(), 0u);
  EXPECT_EQ(programPictures.entries().back().width, 640);

  const auto camera = cameraPictures.stretch(measuredTo - 3s, measuredTo);
  report("camera at the host", camera);
  EXPECT_GT(camera.pictures, 60);
  EXPECT_GE(camera.minPsnr, 35);

  const double returnHz = toneFrequency(tail(returnAudio, 0.5));
  const double micHz = toneFrequency(tail(micAudio, 0.5));
  std::printf("return tone at the guest %.1f Hz, microphone at the host %.1f Hz\n", returnHz, micHz);
  EXPECT_NEAR(returnHz, kReturnHz, 5);
  EXPECT_NEAR(micHz, kMicHz, 5);

  // Only the room's own figures reached the guest's publisher: a quarter, a third, a half and all of 8 M.
  const auto snapshot = link->cameraSnapshot();
  std::set<int32_t> figures;
  for (const auto& s : budgets()) figures.insert(s.budget);
  std::printf("REMB figures at the guest: %llu, distinct:", static_cast<unsigned long long>(snapshot.rembCount));
  for (int32_t b : figures) std::printf(" %d", b);
  std::printf("\n");
  // The ramp's four and one every 5 s; none of the viewer's 24.
  EXPECT_LE(snapshot.rembCount, 6u);
  for (int32_t b : figures) {
    EXPECT_TRUE(b == 0 || std::abs(b - 2'000'000) < 5'000 || std::abs(b - 2'666'666) < 5'000 ||
                std::abs(b - 4'000'000) < 5'000 || std::abs(b - 8'000'000) < 10'000)
        << b;
  }
  EXPECT_GT(link->uploadBitsPerSecond(), 100'000);
  EXPECT_GT(link->downloadBitsPerSecond(), 100'000);
  EXPECT_FALSE(lost());
}

// The gateway sends its REMB figures only while video arrives: the room's quarter, third, half and whole
// figure in one burst at the first pictures, then the whole figure every 5 s; a figure changed later by
// the room control does not reach a publisher that has joined.
TEST_F(GuestMediaGatewayTest, CameraFollowsTheRembRampPausesAndResumes) {
  createRoom(300'000);  // REMB 75 k and 100 k: paused; 150 k: resumed; then 300 k
  joinGuest();
  watchGuest();
  startSending();
  ASSERT_TRUE(waitUntil([&] { return line("guest camera resumed: ").has_value(); }, 10s));
  std::this_thread::sleep_for(2s);
  stopSending();
  const auto paused = line("guest camera paused: ");
  const auto resumed = line("guest camera resumed: ");
  ASSERT_TRUE(paused && resumed);
  for (const auto& s : budgets()) {
    std::printf("%6.3f s: %llu REMB, last %d, %s, encoder %d bit/s\n",
                std::chrono::duration<double>(s.at - budgets().front().at).count(),
                static_cast<unsigned long long>(s.rembs), s.budget, s.suspended ? "paused" : "sending", s.bitrate);
  }
  EXPECT_EQ(paused->first, "guest camera paused: 75 kbps budget, audio 24 kbps, video room 34 kbps");
  EXPECT_EQ(resumed->first, "guest camera resumed: 150 kbps budget, audio 32 kbps, video room 91 kbps");
  EXPECT_LT(paused->second, resumed->second);
  const auto last = link->cameraSnapshot();
  EXPECT_FALSE(last.suspended);
  EXPECT_EQ(last.tier, 0);
  EXPECT_NEAR(last.videoBudgetBps, 300'000, 600);
  EXPECT_NEAR(last.encoderBitrate, 270'000, 600) << "nine tenths of the REMB";
  const auto afterResume = cameraPictures.stretch(resumed->second + 500ms, Steady::now());
  std::printf("camera at the host after the resume: %d pictures, PSNR mean %.1f dB\n", afterResume.pictures,
              afterResume.meanPsnr);
  EXPECT_GT(afterResume.pictures, 30);
  EXPECT_FALSE(lost());
}

// When the host publishes the return feed again, the old and the new subscription overlap for a while.
// Each has its own receiver: both streams come out whole, none is taken for the other's late packets.
TEST_F(GuestMediaGatewayTest, OverlappingReturnFeedsEachDecodeWhole) {
  createRoom(2'000'000);
  joinGuest();
  publishReturn();
  HostPublisher again;
  ASSERT_EQ(again.publish(gateway, room, "__ret__" + link->publisherId(), false), "");
  ASSERT_TRUE(waitUntil([&] { return link->returnFeed() == again.publisher->id(); }, 10s));
  ASSERT_TRUE(waitUntil([&] { return link->subscribedFeeds().size() == 2; }, 10s));
  std::this_thread::sleep_for(500ms);  // both subscriptions up
  testing::TestToneEncoder first(kReturnHz), second(kReturnHz);
  const auto start = Steady::now();
  size_t framesAtOneSecond = 0;
  for (int tick = 0; tick < 150; ++tick) {
    std::this_thread::sleep_until(start + tick * 20ms);
    if (tick == 50) {
      std::lock_guard lock(m);
      framesAtOneSecond = returnAudio.size();
    }
    const auto a = first.next();
    ret.publisher->sendAudio(a.data(), a.size(), first.timestamp());
    const auto b = second.next();
    again.publisher->sendAudio(b.data(), b.size(), second.timestamp());
  }
  std::this_thread::sleep_for(200ms);
  size_t frames = 0;
  {
    std::lock_guard lock(m);
    frames = returnAudio.size() - framesAtOneSecond;
  }
  // Two seconds of two streams.
  std::printf("return audio from two overlapping feeds: %zu frames in 2 s\n", frames);
  EXPECT_NEAR(static_cast<double>(frames), 2 * 2 * 48000.0, 0.1 * 2 * 2 * 48000.0);
}

// Loss on the gateway's outgoing media: the program and return feeds on their way to the guest, the RTCP
// the guest's publisher hears, and the guest's camera on its way to the host. Pictures are placed by what
// the guest sees (arrival) and by what was sent (pattern frame).
TEST_F(GuestMediaGatewayTest, LossOnTheGatewaysMediaIsCoveredAndRecovered) {
  RealRoundTrip roundTrip;
  everythingFlowing();
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(2s);

  auto lossStart = Steady::now();
  {
    GatewayLoss loss(gateway, 5);
    ASSERT_TRUE(loss.ok) << "nft is needed inside the test namespace";
    std::this_thread::sleep_for(4s);
  }
  auto lossEnd = Steady::now();
  const int sent5 = sentBy(lossEnd) - sentBy(lossStart);
  const auto program5 = programPictures.stretch(lossStart, lossEnd);
  const auto camera5 = cameraPictures.stretch(lossStart, lossEnd);
  report("5 % loss, program at the guest", program5);
  report("5 % loss, camera at the host", camera5);
  std::printf("5 %% loss: %d pictures sent each way\n", sent5);
  // How the key frames decoded: a frame that lost a packet never reaches the decoder, nor do the frames
  // that predict from it, so every picture that shows is whole. A packet the gateway's single
  // retransmission fails to bring back costs one key frame, asked for as soon as that retransmission is
  // overdue, not the whole wait.
  const auto programKeys = keys();
  int keyPictures = 0;
  double worstKey = 99;
  for (const auto& e : programPictures.entries()) {
    if (e.at < lossStart || e.at >= lossEnd || !programKeys.count(e.index)) continue;
    ++keyPictures;
    worstKey = std::min(worstKey, e.psnr);
  }
  std::printf("5 %% loss: %d key frames decoded, the worst at %.1f dB; the host was asked for %d and sent %zu in all\n",
              keyPictures, worstKey, program.keyRequests.load(), programKeys.size());
  RecordProperty("program_longest_gap_ms_at_5", static_cast<int>(program5.longestGap * 1000));
  RecordProperty("program_worst_key_frame_psnr_at_5", static_cast<int>(worstKey));
  // A lost key frame is asked for again, so within 4 s at least one arrives whole.
  EXPECT_GT(keyPictures, 0);
  EXPECT_GE(worstKey, 30) << "a key frame reached the decoder damaged";
  EXPECT_GT(program5.pictures, 0) << "the program keeps flowing";
  EXPECT_LT(program5.longestGap, 0.5) << "the program froze";
  EXPECT_GE(program5.minPsnr, 30) << "a damaged program picture was shown";
  int cleanCamera = 0;
  for (const auto& e : cameraPictures.entries()) cleanCamera += e.at >= lossStart && e.at < lossEnd && e.psnr >= 30;
  EXPECT_GT(cleanCamera, 0) << "the camera keeps reaching the host";
  EXPECT_FALSE(lost());

  std::this_thread::sleep_for(1s);
  lossStart = Steady::now();
  {
    GatewayLoss loss(gateway, 20);
    ASSERT_TRUE(loss.ok);
    std::this_thread::sleep_for(3s);
  }
  lossEnd = Steady::now();
  std::this_thread::sleep_for(3s);
  report("20 % loss, program at the guest", programPictures.stretch(lossStart, lossEnd));
  report("20 % loss, camera at the host", cameraPictures.stretch(lossStart, lossEnd));
  // Recovery: the first clean picture of a frame sent after the loss ended.
  const int firstAfter = sentBy(lossEnd);
  auto recovered = [&](const PictureLog& log) {
    for (const auto& e : log.entries()) {
      if (e.index >= firstAfter && e.psnr >= 30) return std::chrono::duration<double>(e.at - lossEnd).count();
    }
    return 99.0;
  };
  const double programBack = recovered(programPictures);
  const double cameraBack = recovered(cameraPictures);
  std::printf("after 20 %% loss: program clean again after %.0f ms, camera after %.0f ms\n", programBack * 1000,
              cameraBack * 1000);
  std::printf("the host was asked for %d program key frames in all, sent %zu; the guest's key revision is %d\n",
              program.keyRequests.load(), keys().size(), link->keyRevision());
  EXPECT_LT(programBack, 2.0);
  EXPECT_LT(cameraBack, 2.0);
  // From 2 s after the loss every picture is clean again.
  const int settled = sentBy(lossEnd + 2s);
  auto after = [&](const PictureLog& log) {
    PictureLog::Stretch s;
    for (const auto& e : log.entries()) {
      if (e.index < settled) continue;
      ++s.pictures;
      s.minPsnr = std::min(s.minPsnr, e.psnr);
    }
    return s;
  };
  const auto programAfter = after(programPictures);
  const auto cameraAfter = after(cameraPictures);
  std::printf("frames sent from 2 s after the loss: program %d pictures, PSNR min %.1f; camera %d, min %.1f\n",
              programAfter.pictures, programAfter.minPsnr, cameraAfter.pictures, cameraAfter.minPsnr);
  EXPECT_GT(programAfter.pictures, 10);
  EXPECT_GE(programAfter.minPsnr, 30);
  EXPECT_GT(cameraAfter.pictures, 10);
  EXPECT_GE(cameraAfter.minPsnr, 30);
  EXPECT_FALSE(lost()) << "both connections survive";
  EXPECT_EQ(link->state(), BVLinkStateLive);
  stopSending();
}

}  // namespace
}  // namespace brevanta
