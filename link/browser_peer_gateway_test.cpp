// Headless Chromium as an independent peer through the real gateway: it must decode the H.264 that our
// publisher offers and our encoder makes, and our subscriber must decode what Chromium publishes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "janus/gateway_test_support.h"
#include "link/bv_video_decoder.h"
#include "link/bv_video_encoder.h"
#include "link/video_test_support.h"
#include "platform/h264_profile_level.h"
#include "tests/fixtures/child_process.h"
#include "tests/fixtures/janus_gateway.h"

namespace brevanta {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
constexpr int64_t kH264 = 1;
constexpr const char* kRoom = "5678";

// tests/peers/browser_peer.py: the page's reports arrive as lines in the child's log.
class BrowserPeer {
public:
  // Subscribes to `feed`, or publishes the fake camera when it is empty, for `seconds`.
  bool start(const testing::JanusGateway& gateway, const std::string& feed, double seconds, std::string* error) {
    if (!std::filesystem::exists("/usr/bin/chromium")) {
      *error = "no /usr/bin/chromium (scripts/install-deps installs it)";
      return false;
    }
    const std::string script = std::string(BREVANTA_SOURCE_DIR) + "/tests/peers/browser_peer.py";
    std::vector<std::string> argv = {"/usr/bin/python3", script, "--url", gateway.wsUrl(), "--room", kRoom,
                                     "--seconds", std::to_string(seconds)};
    if (!feed.empty()) argv.insert(argv.end(), {"--feed", feed});
    return process_.start(argv, dir_.path() / "browser.log", {}, error);
  }

  // The rest of the first line that begins with `kind` and a space; empty when none came in time, or the
  // page reported an error first.
  std::string waitFor(const std::string& kind, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::string log = process_.log();
      for (const std::string& prefix : {kind + " ", std::string("error ")}) {
        const size_t at = log.find(prefix);
        const size_t end = at == std::string::npos ? at : log.find('\n', at);
        if (end == std::string::npos) continue;
        return prefix == "error " ? std::string() : log.substr(at + prefix.size(), end - at - prefix.size());
      }
      if (std::chrono::steady_clock::now() >= deadline || !process_.running()) return {};
      std::this_thread::sleep_for(50ms);
    }
  }

  std::string log() const { return process_.log(); }

private:
  testing::TempDir dir_{"brevanta-browser"};
  testing::ChildProcess process_;
};

class BrowserPeerGatewayTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(gateway.start(&error)) << error;
    config.ws = gateway.wsUrl();
    config.room = kRoom;
  }

  testing::JanusGateway gateway;
  janus::Config config;
};

// Our camera road at 720p30, paced in real time, into a publisher whose offer states our profile.
TEST_F(BrowserPeerGatewayTest, ChromiumDecodesOurH264WithoutFreezes) {
  std::string error;
  auto session = janus::testing::openSession(config, &error);
  ASSERT_TRUE(session) << error;
  constexpr int kW = 1280, kH = 720, kFps = 30;
  auto encoder = BVVideoEncoder::initWithKind(kH264, kW, kH, kFps, 2'000'000, 2.0);
  ASSERT_TRUE(encoder);
  auto publisher = janus::testing::publishVideo(session, "guest", &error, 20s,
                                                [weak = std::weak_ptr<BVVideoEncoder>(encoder)] {
                                                  if (auto e = weak.lock()) e->requestKeyFrame();
                                                });
  ASSERT_TRUE(publisher) << error;
  encoder->setOnFrame([publisher](const std::vector<uint8_t>& data, uint32_t timestamp, bool) {
    publisher->sendVideo(data.data(), data.size(), timestamp);
  });
  BrowserPeer browser;
  ASSERT_TRUE(browser.start(gateway, publisher->id(), 8, &error)) << error;
  std::atomic<bool> sending{true};
  std::thread camera([&] {
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; sending; ++i) {
      encoder->encode(testing::cameraFrame(kW, kH, i), MediaTime{i, kFps});
      next += std::chrono::microseconds(1'000'000 / kFps);
      std::this_thread::sleep_until(next);
    }
  });

  const std::string answered = browser.waitFor("answered", 30s);
  const std::string done = browser.waitFor("done", 30s);
  sending = false;
  camera.join();
  encoder->invalidate();
  publisher->stop();
  session->close();

  ASSERT_FALSE(answered.empty()) << browser.log();
  ASSERT_TRUE(Json::parse(answered).value("videoAccepted", false)) << "refused our video:\n" << browser.log();
  // What the browser was offered is what our publisher said (the gateway relays it).
  EXPECT_EQ(Json::parse(answered).value("offeredProfiles", Json::array()), Json::array({kH264ProfileLevelId}));
  ASSERT_FALSE(done.empty()) << browser.log();
  const Json stats = Json::parse(done);
  std::printf("browser: %s\n", done.c_str());
  // A figure the browser did not have comes as null.
  const auto number = [&](const char* key) { return stats[key].is_number() ? stats[key].get<double>() : -1.0; };
  EXPECT_EQ(stats["mimeType"], "video/H264");
  EXPECT_EQ(number("frameWidth"), kW);
  const double seconds = number("decodingSeconds");
  EXPECT_GT(seconds, 5.0);
  EXPECT_GT(number("framesDecoded"), 0.8 * kFps * seconds);
  EXPECT_GE(number("longestGapMs"), 0);
  EXPECT_LT(number("longestGapMs"), 500);
}

// Chromium's fake camera at 720p30, H.264 only, published; our subscriber and decoder take it.
TEST_F(BrowserPeerGatewayTest, OurSubscriberDecodesChromiumsH264) {
  std::string error;
  BrowserPeer browser;
  ASSERT_TRUE(browser.start(gateway, "", 14, &error)) << error;
  const std::string feed = browser.waitFor("published", 30s);
  ASSERT_FALSE(feed.empty()) << browser.log();

  auto session = janus::testing::openSession(config, &error);
  ASSERT_TRUE(session) << error;
  // Declared before the subscriber and decoder whose callbacks use them, so they outlive both.
  std::mutex m;
  std::vector<std::chrono::steady_clock::time_point> pictureTimes;
  int largeOnes = 0;
  std::atomic<int> otherCodec{0};
  auto subscriber = janus::Subscriber::create(session);
  auto decoder = BVVideoDecoder::initWithKind(kH264);
  decoder->setNativeOutput(true);
  decoder->setOnPicture([&](PixelBufferRef picture, uint32_t) {
    std::lock_guard lock(m);
    pictureTimes.push_back(std::chrono::steady_clock::now());
    largeOnes += picture->width() == 1280 && picture->height() == 720;
  });
  decoder->setOnNeedKeyFrame([weak = std::weak_ptr<janus::Subscriber>(subscriber)] {
    if (auto s = weak.lock()) s->requestKeyframe();
  });
  subscriber->onVideoFrame = [&](const std::byte* data, size_t size, uint32_t timestamp, janus::VideoCodec codec) {
    if (codec != janus::VideoCodec::H264) {
      ++otherCodec;
      return;
    }
    decoder->decodeAnnexB(reinterpret_cast<const uint8_t*>(data), size, timestamp);
  };
  ASSERT_EQ(janus::testing::subscribe(*subscriber, feed), "");
  // The rate counts over the last 5 s, after the browser's bandwidth estimate has ramped up.
  ASSERT_TRUE(janus::testing::waitUntil([&] {
    std::lock_guard lock(m);
    return !pictureTimes.empty();
  }, 15s)) << browser.log();
  std::this_thread::sleep_for(8s);
  subscriber->stop();
  decoder->invalidate();
  session->close();

  std::lock_guard lock(m);
  const auto from = pictureTimes.back() - 5s;
  const auto last5s = std::count_if(pictureTimes.begin(), pictureTimes.end(), [&](auto t) { return t > from; });
  std::chrono::duration<double> longest{0};
  for (size_t i = 1; i < pictureTimes.size(); ++i) {
    longest = std::max<std::chrono::duration<double>>(longest, pictureTimes[i] - pictureTimes[i - 1]);
  }
  std::printf("our subscriber: %zu pictures, %d at 1280x720, %ld in the last 5 s, longest gap %.3f s; failed %lld\n",
              pictureTimes.size(), largeOnes, static_cast<long>(last5s), longest.count(),
              static_cast<long long>(decoder->failedFrames()));
  EXPECT_EQ(otherCodec.load(), 0);
  EXPECT_EQ(decoder->failedFrames(), 0);
  EXPECT_GT(last5s, 5 * 30 * 8 / 10);
  EXPECT_GT(largeOnes, static_cast<int>(pictureTimes.size()) * 9 / 10);
  EXPECT_LT(longest.count(), 0.5);
  if (HasFailure()) std::printf("%s\n", browser.log().c_str());
}

}  // namespace
}  // namespace brevanta
