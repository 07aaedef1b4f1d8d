// Consent freshness under real loss: a publisher and a subscriber of its feed on a real gateway, with
// nftables dropping the gateway's UDP traffic in the test namespace. Heavy loss must not end either
// connection; a gateway that stops answering altogether ends both once consent runs out, about 30 s on.
// Each case runs about a minute, once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "janus/gateway_test_support.h"
#include "janus/publisher.h"
#include "janus/subscriber.h"
#include "tests/fixtures/janus_gateway.h"
#include "tests/fixtures/test_media.h"
#include "tests/fixtures/udp_loss.h"

namespace brevanta::janus {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using brevanta::janus::testing::waitUntil;
using brevanta::testing::JanusGateway;
using brevanta::testing::TestToneEncoder;
using brevanta::testing::TestVideoEncoder;
using brevanta::testing::UdpLoss;

// Whether an H.264 access unit (Annex-B) holds an IDR slice.
bool holdsIdr(const std::byte* data, size_t size) {
  for (size_t i = 0; i + 3 < size; ++i) {
    if (data[i] == std::byte{0} && data[i + 1] == std::byte{0} && data[i + 2] == std::byte{1} &&
        (static_cast<uint8_t>(data[i + 3]) & 0x1F) == 5) {
      return true;
    }
  }
  return false;
}

// A live publisher (H.264 and Opus at 30 and 50 packets a second) and a subscriber of its feed, each
// noting when its connection was reported down.
class Call {
public:
  // Declared first, so that the filter outlives the connections.
  janus::testing::RealRoundTrip roundTrip;

  ~Call() {
    pumping_ = false;
    if (pump_.joinable()) pump_.join();
    if (subscriber_) subscriber_->stop();
    if (publisher_) publisher_->stop();
    if (subscriberSession_) subscriberSession_->close();
    if (publisherSession_) publisherSession_->close();
  }

  void start() {
    std::string error;
    ASSERT_TRUE(gateway.start(&error)) << error;
    Config config;
    config.ws = gateway.wsUrl();
    config.room = "5678";
    publisherSession_ = janus::testing::openSession(config, &error);
    subscriberSession_ = janus::testing::openSession(config, &error);
    ASSERT_TRUE(publisherSession_ && subscriberSession_) << error << gateway.log();

    publisher_ = Publisher::create(publisherSession_);
    publisher_->onKeyframeRequest = [this] { ++keyframeRequests_; };
    Publisher::Options options;
    options.display = "consent";
    options.video = true;
    options.audio = true;
    options.codec = VideoCodec::H264;
    options.graceSeconds = 0;  // only a failed or closed connection is reported down
    Publisher::Events events;
    events.onConnection = [this](bool up) {
      if (up) {
        publisherUp_ = true;
      } else {
        note(publisherDown_);
      }
    };
    publisher_->start(options, events, [this](const std::string& e) { published_ = e.empty(); });
    ASSERT_TRUE(waitUntil([&] { return published_ && publisherUp_; }, 15s)) << gateway.log();
    pump_ = std::thread([this] { pump(); });
    // The gateway takes subscriptions only to a feed whose media is up.
    ASSERT_TRUE(waitUntil([&] { return publisher_->bytesSent() > 20000; }, 5s));

    subscriber_ = Subscriber::create(subscriberSession_);
    subscriber_->onVideoFrame = [this](const std::byte* data, size_t size, uint32_t, VideoCodec) {
      ++frames_;
      if (holdsIdr(data, size)) ++keysShown_;
    };
    subscriber_->onEnded = [this] { note(subscriberEnded_); };
    subscriber_->start(publisher_->id(), [this](const std::string& e) { subscribed_ = e.empty(); });
    ASSERT_TRUE(waitUntil([&] { return subscribed_ && frames_ >= 10; }, 15s)) << gateway.log();
  }

  struct Snapshot {
    uint64_t sent = 0;      // by the publisher, on the wire
    uint64_t received = 0;  // by the subscriber, on the wire
    int pictures = 0;       // whole pictures the subscriber delivered
    int keys = 0;           // key pictures the publisher sent when asked
    int keysShown = 0;      // of the pictures delivered, the key pictures
  };
  Snapshot snapshot() const {
    return {publisher_->bytesSent(), subscriber_->bytesReceived(), frames_.load(), keyPictures_.load(),
            keysShown_.load()};
  }
  std::optional<Clock::time_point> publisherDown() { return read(publisherDown_); }
  std::optional<Clock::time_point> subscriberEnded() { return read(subscriberEnded_); }

  JanusGateway gateway;

private:
  void note(std::optional<Clock::time_point>& when) {
    std::lock_guard lock(mutex_);
    if (!when) when = Clock::now();
  }
  std::optional<Clock::time_point> read(const std::optional<Clock::time_point>& when) {
    std::lock_guard lock(mutex_);
    return when;
  }

  void pump() {
    TestVideoEncoder video(TestVideoEncoder::Codec::H264);
    TestToneEncoder audio(440.0);
    int seen = 0;
    const auto start = Clock::now();
    for (int tick = 0; pumping_; ++tick) {
      std::this_thread::sleep_until(start + tick * 20ms / 3);
      if (tick % 5 == 0) {
        const int requests = keyframeRequests_.load();
        const bool key = requests != seen;
        const std::vector<uint8_t> unit = video.next(key);
        if (key) ++keyPictures_;
        seen = requests;
        publisher_->sendVideo(unit.data(), unit.size(), video.timestamp());
      }
      if (tick % 3 == 0) {
        const std::vector<uint8_t> packet = audio.next();
        publisher_->sendAudio(packet.data(), packet.size(), audio.timestamp());
      }
    }
  }

  std::shared_ptr<Session> publisherSession_;
  std::shared_ptr<Session> subscriberSession_;
  std::shared_ptr<Publisher> publisher_;
  std::shared_ptr<Subscriber> subscriber_;
  std::thread pump_;
  std::atomic<bool> pumping_{true};
  std::atomic<bool> published_{false};
  std::atomic<bool> subscribed_{false};
  std::atomic<bool> publisherUp_{false};
  std::atomic<int> keyframeRequests_{0};
  std::atomic<int> frames_{0};
  std::atomic<int> keyPictures_{0};
  std::atomic<int> keysShown_{0};
  std::mutex mutex_;
  std::optional<Clock::time_point> publisherDown_;
  std::optional<Clock::time_point> subscriberEnded_;
};

double secondsSince(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

TEST(ConsentGateway, TwentyPercentLossBothWaysForAMinuteEndsNoConnection) {
  Call call;
  ASSERT_NO_FATAL_FAILURE(call.start());
  UdpLoss loss(call.gateway.firstRtpPort(), call.gateway.lastRtpPort());
  std::string error;
  ASSERT_TRUE(loss.set(20, &error)) << error;
  // Media must go on throughout, not merely in total: each 10 s of the minute is judged on its own.
  std::vector<Call::Snapshot> windows;
  const auto start = Clock::now();
  auto mark = call.snapshot();
  while (windows.size() < 6 && !call.publisherDown() && !call.subscriberEnded()) {
    std::this_thread::sleep_until(start + (windows.size() + 1) * 10s);
    const auto now = call.snapshot();
    windows.push_back({now.sent - mark.sent, now.received - mark.received, now.pictures - mark.pictures,
                       now.keys - mark.keys, now.keysShown - mark.keysShown});
    mark = now;
  }
  ASSERT_TRUE(loss.set(0, &error)) << error;
  if (const auto down = call.publisherDown()) {
    ADD_FAILURE() << "the publisher's connection failed " << secondsSince(start, *down) << " s into the loss";
  }
  if (const auto ended = call.subscriberEnded()) {
    ADD_FAILURE() << "the subscriber's connection failed " << secondsSince(start, *ended) << " s into the loss";
  }
  for (size_t i = 0; i < windows.size(); ++i) {
    const Call::Snapshot& w = windows[i];
    std::cout << "seconds " << i * 10 << "-" << (i + 1) * 10 << " of 20 % loss both ways: publisher sent " << w.sent
              << " bytes, subscriber received " << w.received << " bytes and showed " << w.pictures
              << " pictures (" << w.keysShown << " of them key pictures); key pictures sent when asked " << w.keys
              << "\n";
    // Each way keeps four packets in five before repairs.
    EXPECT_GT(w.received, w.sent / 2) << "seconds " << i * 10 << "-" << (i + 1) * 10;
    // After a loss no picture is shown until a whole key picture arrives. The encoder makes one of its
    // own every 10 s, so a window can hold two at most; more show the subscriber's key requests reaching
    // the publisher and its answers getting through, again and again all the minute.
    EXPECT_GT(w.keysShown, 2) << "seconds " << i * 10 << "-" << (i + 1) * 10;
    // And the pictures between them go on as well: at least three whole pictures a second. With repairs
    // on both legs, runs showed 102 to 180 in a window (36 windows, 12 on two busy cores); with the
    // gateway repairing nothing towards the subscriber, 3 to 32 (the window in which repairs began aside).
    EXPECT_GE(w.pictures, 30) << "seconds " << i * 10 << "-" << (i + 1) * 10;
  }
}

TEST(ConsentGateway, AGatewayThatFallsSilentEndsBothConnectionsOnceConsentRunsOut) {
  Call call;
  ASSERT_NO_FATAL_FAILURE(call.start());
  // Several checks answered first: consent is fresh when the silence begins.
  std::this_thread::sleep_for(8s);
  UdpLoss loss(call.gateway.firstRtpPort(), call.gateway.lastRtpPort());
  std::string error;
  ASSERT_TRUE(loss.set(100, &error)) << error;
  const auto silent = Clock::now();
  ASSERT_TRUE(waitUntil([&] { return call.publisherDown() && call.subscriberEnded(); }, 40s))
      << "publisher down: " << call.publisherDown().has_value()
      << ", subscriber ended: " << call.subscriberEnded().has_value();
  const double publisher = secondsSince(silent, *call.publisherDown());
  const double subscriber = secondsSince(silent, *call.subscriberEnded());
  std::cout << "silence to failure: publisher " << publisher << " s, subscriber " << subscriber << " s\n";
  // Consent lasts 30 s from the last answer, which came at most one check interval (6 s) before the
  // silence; libnice's own rule would have ended both after 10 s or less.
  for (const double seconds : {publisher, subscriber}) {
    EXPECT_GE(seconds, 23.5);
    EXPECT_LE(seconds, 31.0);
  }
}

}  // namespace
}  // namespace brevanta::janus
