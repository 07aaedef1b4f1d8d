// The publisher's media against a real gateway: H.264 or H.265 with Opus, encoded live by FFmpeg and
// libopus, published into a recording room; the gateway's REMB ramp, its byte counters, and finally
// its recordings decoded as proof that what it received is whole.
#include "janus/publisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "janus/gateway_test_support.h"
#include "janus/log.h"
#include "janus/subscriber.h"
#include "janus/web_socket_transport.h"
#include "tests/fixtures/janus_gateway.h"
#include "tests/fixtures/mjr_recording.h"
#include "tests/fixtures/test_media.h"

namespace brevanta::janus {

// Internal linkage: other test files of this program may print the codec their own way.
[[maybe_unused]] static void PrintTo(VideoCodec codec, std::ostream* os) {
  *os << (codec == VideoCodec::H265 ? "H.265" : "H.264");
}

namespace {

using namespace std::chrono_literals;
using brevanta::testing::JanusGateway;
using brevanta::janus::testing::waitUntil;
using brevanta::testing::JanusGatewayOptions;
using brevanta::testing::TestToneEncoder;
using brevanta::testing::TestVideoEncoder;

constexpr uint32_t kRoomBitrate = 1'200'000;
constexpr double kToneHz = 660.0;

std::shared_ptr<Session> openSession(const JanusGateway& gateway, const std::string& room) {
  Config config;
  config.ws = gateway.wsUrl();
  config.room = room;
  return janus::testing::openSession(config);
}

// What the publisher reported, from its callbacks' threads.
struct Reports {
  std::mutex mutex;
  std::vector<std::string> completions;
  std::vector<bool> connection;
  std::vector<uint32_t> bitrates;
  std::vector<std::string> logLines;
  std::atomic<int> keyframeRequests{0};

  template <typename T>
  std::vector<T> copy(const std::vector<T>& list) {
    std::lock_guard lock(mutex);
    return list;
  }
};

class PublisherMediaGatewayTest : public ::testing::TestWithParam<VideoCodec> {
protected:
  void SetUp() override {
    setLog([this](const std::string& line) {
      std::lock_guard lock(reports.mutex);
      reports.logLines.push_back(line);
    });
    std::string error;
    ASSERT_TRUE(gateway.start(&error)) << error;
    const Json created = gateway.roomRequest({{"request", "create"}, {"room", room}, {"secret", "adminpwd"},
                                              {"videocodec", "h264,h265"}, {"audiocodec", "opus"},
                                              {"bitrate", kRoomBitrate}, {"record", true},
                                              {"rec_dir", gateway.recordingDir().string()}});
    ASSERT_EQ(created.value("videoroom", ""), "created") << created.dump();
    session = openSession(gateway, room);
    ASSERT_TRUE(session) << gateway.log();
  }
  void TearDown() override {
    if (publisher) publisher->stop();
    publisher.reset();
    if (session) session->close();
    setLog(nullptr);
  }

  void startPublisher(int32_t graceSeconds = 20) {
    publisher = Publisher::create(session);
    publisher->onKeyframeRequest = [this] { ++reports.keyframeRequests; };
    publisher->onBitrate = [this](uint32_t bitrate) {
      std::lock_guard lock(reports.mutex);
      reports.bitrates.push_back(bitrate);
    };
    Publisher::Options options;
    options.display = "guest";
    options.video = true;
    options.audio = true;
    options.codec = GetParam();
    options.graceSeconds = graceSeconds;
    Publisher::Events events;
    events.onConnection = [this](bool up) {
      std::lock_guard lock(reports.mutex);
      reports.connection.push_back(up);
    };
    publisher->start(options, events, [this](const std::string& error) {
      std::lock_guard lock(reports.mutex);
      reports.completions.push_back(error);
    });
  }

  // Sends `seconds` of live media at 30 pictures and 50 Opus packets a second; a key-frame request
  // makes the next picture a key frame, as the link's encoder does.
  void sendMedia(TestVideoEncoder& video, TestToneEncoder& audio, double seconds) {
    int seen = reports.keyframeRequests.load();
    const auto start = std::chrono::steady_clock::now();
    for (int tick = 0; tick < static_cast<int>(seconds * 150); ++tick) {
      std::this_thread::sleep_until(start + tick * 20ms / 3);
      if (tick % 5 == 0) {
        const int requests = reports.keyframeRequests.load();
        const std::vector<uint8_t> unit = video.next(requests != seen);
        seen = requests;
        publisher->sendVideo(unit.data(), unit.size(), video.timestamp());
      }
      if (tick % 3 == 0) {
        const std::vector<uint8_t> packet = audio.next();
        publisher->sendAudio(packet.data(), packet.size(), audio.timestamp());
      }
    }
  }

  JanusGateway gateway{JanusGatewayOptions{.fullTrickle = true, .recording = true}};
  const std::string room = "media";
  std::shared_ptr<Session> session;
  std::shared_ptr<Publisher> publisher;
  Reports reports;
};

TEST_P(PublisherMediaGatewayTest, PublishedMediaArrivesDecodableWithRembRampAndByteCounts) {
  const bool h265 = GetParam() == VideoCodec::H265;
  TestVideoEncoder video(h265 ? TestVideoEncoder::Codec::H265 : TestVideoEncoder::Codec::H264);
  ASSERT_EQ(video.error(), "");
  TestToneEncoder audio(kToneHz);
  ASSERT_EQ(audio.error(), "");

  startPublisher();
  ASSERT_TRUE(waitUntil([&] { return !reports.copy(reports.completions).empty(); }, 15s)) << gateway.log();
  ASSERT_EQ(reports.copy(reports.completions), std::vector<std::string>{""}) << gateway.log();
  ASSERT_TRUE(waitUntil([&] { return !reports.copy(reports.connection).empty(); }, 10s)) << gateway.log();
  EXPECT_EQ(reports.copy(reports.connection), std::vector<bool>{true});

  const uint64_t sentBefore = publisher->bytesSent();
  sendMedia(video, audio, 2.0);
  const uint64_t sentMidway = publisher->bytesSent();
  sendMedia(video, audio, 3.0);
  // 5 s at ~400 kbit/s and 64 kbit/s: well over 100 kB out; the gateway's RTCP (REMB, RR) comes back.
  EXPECT_GT(sentMidway, sentBefore);
  EXPECT_GT(publisher->bytesSent(), sentMidway + 50'000);
  EXPECT_GT(publisher->bytesReceived(), 0u);

  // The room's figure in steps of a quarter, a third, a half, then all of it; REMB's 18-bit mantissa
  // rounds each step down a little.
  const std::vector<uint32_t> bitrates = reports.copy(reports.bitrates);
  ASSERT_GE(bitrates.size(), 4u);
  const double steps[] = {kRoomBitrate / 4.0, kRoomBitrate / 3.0, kRoomBitrate / 2.0, kRoomBitrate * 1.0};
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(bitrates[i], steps[i], steps[i] * 0.001) << "step " << i;
  EXPECT_EQ(reports.copy(reports.connection), std::vector<bool>{true});

  const uint64_t sentTotal = publisher->bytesSent();
  const uint64_t receivedTotal = publisher->bytesReceived();
  const std::string feedId = publisher->id();
  publisher->stop();
  publisher.reset();
  // The gateway closes its recordings when the publisher leaves.
  const auto dir = gateway.recordingDir();
  std::filesystem::path videoFile, audioFile;
  ASSERT_TRUE(waitUntil([&] {
    videoFile = brevanta::testing::findRecording(dir, feedId, "video");
    audioFile = brevanta::testing::findRecording(dir, feedId, "audio");
    return !videoFile.empty() && !audioFile.empty();
  }, 5s)) << gateway.log();
  gateway.stop();

  brevanta::testing::MjrRecording recording;
  std::string error;
  ASSERT_TRUE(brevanta::testing::readMjr(videoFile, &recording, &error)) << error;
  EXPECT_EQ(recording.codec, h265 ? "h265" : "h264");
  const auto videoCheck = brevanta::testing::checkVideo(recording);
  // 150 pictures were sent; the recording starts with the first one that reached the gateway.
  EXPECT_GE(videoCheck.decodedFrames, 140) << videoCheck.rtpPackets << " packets";
  EXPECT_EQ(videoCheck.decodeErrors, 0);

  // The checker is able to fail: the same recording with a run of packets taken out does not decode clean.
  auto damaged = recording;
  damaged.packets.erase(damaged.packets.begin() + 1, damaged.packets.begin() + 6);
  const auto damagedCheck = brevanta::testing::checkVideo(damaged);
  EXPECT_TRUE(damagedCheck.decodeErrors > 0 || damagedCheck.decodedFrames < videoCheck.decodedFrames);

  ASSERT_TRUE(brevanta::testing::readMjr(audioFile, &recording, &error)) << error;
  EXPECT_EQ(recording.codec, "opus");
  const auto audioCheck = brevanta::testing::checkAudio(recording);
  EXPECT_GE(audioCheck.rtpPackets, 240u);
  EXPECT_EQ(audioCheck.decodeErrors, 0);
  EXPECT_NEAR(audioCheck.peakHz, kToneHz, 3.0);
  EXPECT_GT(audioCheck.rms, 0.1);
  std::printf("%s: %zu RTP packets, %d pictures decoded, %d errors; Opus %zu packets, peak %.1f Hz, rms %.3f; "
              "%llu bytes sent, %llu received\n",
              h265 ? "H.265" : "H.264", videoCheck.rtpPackets, videoCheck.decodedFrames, videoCheck.decodeErrors,
              audioCheck.rtpPackets, audioCheck.peakHz, audioCheck.rms, static_cast<unsigned long long>(sentTotal),
              static_cast<unsigned long long>(receivedTotal));
  for (const std::string& line : reports.copy(reports.logLines)) EXPECT_EQ(line.rfind("send", 0), std::string::npos) << line;
}

TEST_P(PublisherMediaGatewayTest, ASubscribersKeyframeRequestReachesThePublisher) {
  TestVideoEncoder video(GetParam() == VideoCodec::H265 ? TestVideoEncoder::Codec::H265 : TestVideoEncoder::Codec::H264);
  TestToneEncoder audio(kToneHz);
  ASSERT_EQ(video.error() + audio.error(), "");
  startPublisher();
  ASSERT_TRUE(waitUntil([&] { return !reports.copy(reports.completions).empty(); }, 15s)) << gateway.log();
  ASSERT_EQ(reports.copy(reports.completions), std::vector<std::string>{""}) << gateway.log();

  // The gateway takes subscriptions only to a feed whose media is up, so the media flows throughout.
  std::atomic<bool> pumping{true};
  std::thread pump([&] {
    while (pumping) sendMedia(video, audio, 0.2);
  });
  auto subscriberSession = openSession(gateway, room);
  ASSERT_TRUE(subscriberSession);
  auto subscriber = Subscriber::create(subscriberSession);
  std::atomic<int> frames{0};
  subscriber->onVideoFrame = [&frames](const std::byte*, size_t, uint32_t, VideoCodec) { ++frames; };
  std::atomic<bool> subscribed{false};
  ASSERT_TRUE(waitUntil([&] { return publisher->bytesSent() > 20000; }, 5s));
  subscriber->start(publisher->id(), [&subscribed](const std::string& error) { subscribed = error.empty(); });
  const bool flowing = waitUntil([&] { return subscribed && frames.load() >= 10; }, 15s);

  // A new subscriber makes the gateway ask for a key frame on its own; wait until that is over.
  int settled = reports.keyframeRequests.load();
  for (int quiet = 0; flowing && quiet < 15;) {
    std::this_thread::sleep_for(100ms);
    const int now = reports.keyframeRequests.load();
    quiet = now == settled ? quiet + 1 : 0;
    settled = now;
  }
  subscriber->requestKeyframe();
  const bool forwarded = waitUntil([&] { return reports.keyframeRequests.load() > settled; }, 3s);
  const int framesAfter = frames.load();
  subscriber->stop();
  subscriberSession->close();
  pumping = false;
  pump.join();

  ASSERT_TRUE(flowing) << "subscriber got " << frames.load() << " frames\n" << gateway.log();
  EXPECT_TRUE(forwarded) << settled << " requests before the subscriber's";
  EXPECT_GT(framesAfter, 10);
}

TEST_P(PublisherMediaGatewayTest, AGatewayThatVanishesIsReportedDown) {
  TestVideoEncoder video(GetParam() == VideoCodec::H265 ? TestVideoEncoder::Codec::H265 : TestVideoEncoder::Codec::H264);
  TestToneEncoder audio(kToneHz);
  startPublisher(/*graceSeconds=*/1);
  ASSERT_TRUE(waitUntil([&] { return !reports.copy(reports.connection).empty(); }, 15s)) << gateway.log();
  sendMedia(video, audio, 0.5);
  gateway.kill();
  sendMedia(video, audio, 0.5);
  // Refused sends fail the connection at once; silence alone would make it Disconnected and the grace
  // would report it. Either way the owner hears of it exactly once.
  EXPECT_TRUE(waitUntil([&] { return reports.copy(reports.connection).size() >= 2; }, 20s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(reports.copy(reports.connection), (std::vector<bool>{true, false}));
}

INSTANTIATE_TEST_SUITE_P(Codecs, PublisherMediaGatewayTest, ::testing::Values(VideoCodec::H264, VideoCodec::H265),
                         [](const ::testing::TestParamInfo<VideoCodec>& info) {
                           return info.param == VideoCodec::H265 ? std::string("H265") : std::string("H264");
                         });

}  // namespace
}  // namespace brevanta::janus
