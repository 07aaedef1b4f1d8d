// The host link's own wiring in a real gateway's room: its program encoder, scaler and key frames, the
// aggregation of the guests' playback reports into the program budget, and the camera quality governor's
// stored state and the wish it sends. The guests are played by our own Janus publishers with real encoders.
#include "link/bv_host_link.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "janus/gateway_test_support.h"
#include "link/bv_video_encoder.h"
#include "platform/test_pattern.h"
#include "tests/fixtures/janus_gateway.h"
#include "tests/fixtures/ticker.h"

namespace brevanta {
namespace {

using janus::Json;
using janus::testing::waitUntil;
using testing::Ticker;
using namespace std::chrono_literals;

const std::string US(1, kDisplaySeparator);

PixelBufferRef picture(int width, int height, int frame) {
  auto p = PixelBuffer::create(PixelFormat::I420, width, height);
  drawTestPattern(*p, frame);
  return p;
}

// A guest as the host sees it: a publisher with a camera of 320 x 180 at `fps`, whose display the test
// writes, and which hears the displays of the host's return feeds.
class FakeGuest {
public:
  std::string join(const testing::JanusGateway& gateway, const std::string& room, int fps) {
    janus::Config config;
    config.ws = gateway.wsUrl();
    config.room = room;
    std::string error;
    session_ = janus::testing::openSession(config, &error);
    if (!session_) return error;
    encoder_ = BVVideoEncoder::initWithKind(1, 320, 180, fps, 300'000, 1.0);
    if (!encoder_) return "no H.264 encoder";
    publisher_ = janus::Publisher::create(session_);
    janus::Publisher::Events events;
    // The host's return feed brings its first wishes in the room's publisher list, later ones as display
    // changes.
    events.onPublishers = [this](const std::vector<janus::Feed>& feeds) {
      std::lock_guard lock(m_);
      for (const janus::Feed& feed : feeds) displays_.push_back(feed.display);
    };
    events.onDisplay = [this](const std::string&, const std::string& display) {
      std::lock_guard lock(m_);
      displays_.push_back(display);
    };
    janus::Publisher::Options options;
    options.display = "Ada";
    options.video = true;
    options.codec = janus::VideoCodec::H264;
    auto started = std::make_shared<std::promise<std::string>>();
    auto once = std::make_shared<std::once_flag>();
    publisher_->start(options, events, [started, once](const std::string& e) {
      std::call_once(*once, [&] { started->set_value(e); });
    });
    auto result = started->get_future();
    if (result.wait_for(15s) != std::future_status::ready) return "no answer";
    if (std::string e = result.get(); !e.empty()) return e;
    std::weak_ptr<janus::Publisher> weak = publisher_;
    encoder_->setOnFrame([weak](const std::vector<uint8_t>& data, uint32_t ts, bool) {
      if (auto p = weak.lock()) p->sendVideo(data.data(), data.size(), ts);
    });
    camera_ = std::make_unique<Ticker>(std::chrono::milliseconds(1000 / fps), [this, fps](int i) {
      encoder_->encode(picture(320, 180, i), MediaTime{i, fps});
    });
    return "";
  }
  ~FakeGuest() {
    camera_.reset();
    if (encoder_) encoder_->invalidate();
    if (publisher_) publisher_->stop();
    if (session_) session_->close();
  }
  std::string id() const { return publisher_ ? publisher_->id() : std::string(); }
  // The guest display with a network field: up, down, bytes, bytes and the program frame rate it plays.
  void reportProgramFPS(int fps) {
    publisher_->setDisplay("Ada" + US + US + US + "1000000,3000000,1,1," + std::to_string(fps));
  }
  // The quality wish of the newest return display addressed to this guest.
  std::optional<QualityWish> sentQuality() {
    std::lock_guard lock(m_);
    for (auto it = displays_.rbegin(); it != displays_.rend(); ++it) {
      if (auto wishes = ParseReturnDisplay(*it, id())) return wishes->quality;
    }
    return std::nullopt;
  }

private:
  std::shared_ptr<janus::Session> session_;
  std::shared_ptr<janus::Publisher> publisher_;
  std::shared_ptr<BVVideoEncoder> encoder_;
  std::unique_ptr<Ticker> camera_;
  std::mutex m_;
  std::vector<std::string> displays_;
};

class HostProgramGatewayTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(gateway.start(&error)) << error;
    // Room for the host's program, two guests and a return feed for each: with the gateway's default of
    // three publishers, whichever of the second guest and the first return feed publishes last is refused.
    const Json created = gateway.roomRequest({{"request", "create"}, {"room", room}, {"secret", "adminpwd"},
                                              {"videocodec", "h265,h264"}, {"audiocodec", "opus"},
                                              {"publishers", 6}});
    ASSERT_EQ(created.value("videoroom", ""), "created") << created.dump();
  }
  void TearDown() override {
    program.reset();
    if (host) host->stop();
  }

  void startHost() {
    auto description = BVLinkRoom::roomFromJSON(
        {{"janus_ws", gateway.wsUrl()}, {"janus_token", ""}, {"room", room}, {"ice_servers", Json::array()}});
    ASSERT_TRUE(description);
    BVHostLinkEnvironment environment;
    environment.onProgramEncoder = [this](int32_t w, int32_t h, int32_t fps) {
      {
        std::lock_guard lock(m);
        encoders.push_back(std::to_string(w) + "x" + std::to_string(h) + "@" + std::to_string(fps));
      }
      if (whileEncoderOpens) whileEncoderOpens();
    };
    environment.onProgramFrame = [this](uint32_t, bool key) {
      if (key) ++keyFrames;
      ++frames;
    };
    host = BVHostLink::initWithRoom(description, environment);
    host->programKeyFrameSeconds = 60;  // no key frame but those asked for
    host->start();
    ASSERT_TRUE(waitUntil([&] { return host->state() == BVLinkStateLive; }, 10s)) << gateway.log();
  }
  // Pictures of this size handed in until an encoder put out `count` more frames.
  void submit(int width, int height, int count = 3) {
    const int target = frames + count;
    for (int i = 0; frames < target && i < 200; ++i) {
      host->submitProgram(picture(width, height, i), MediaTime{next++, 30});
      std::this_thread::sleep_for(33ms);
    }
    ASSERT_GE(frames, target) << width << "x" << height;
  }
  std::vector<std::string> encodersMade() {
    std::lock_guard lock(m);
    return encoders;
  }
  bool guestLive(const std::string& id) {
    std::lock_guard lock(m);
    return std::find(live.begin(), live.end(), id) != live.end();
  }

  testing::JanusGateway gateway;
  const std::string room = "hostprogram";
  std::shared_ptr<BVHostLink> host;
  std::unique_ptr<Ticker> program;
  std::mutex m;
  std::vector<std::string> encoders, live;
  std::atomic<int> frames{0}, keyFrames{0};
  int64_t next = 0;
  std::function<void()> whileEncoderOpens;  // on the thread that hands the picture in
};

TEST_F(HostProgramGatewayTest, TheEncoderIsReusedUntilTheScaledSizeRateOrTuningChanges) {
  startHost();
  // The first budget of 500 kbit/s carries 640 px: a 1280 x 720 picture is scaled to 640 x 360, and a picture
  // of that size afterwards goes to the same encoder.
  submit(1280, 720);
  submit(640, 360);
  EXPECT_EQ(encodersMade(), std::vector<std::string>{"640x360@30"});
  // A lower budget is a new bitrate for the same encoder.
  host->lowerProgramBudget(400'000);
  submit(640, 360);
  EXPECT_EQ(encodersMade().size(), 1u);
  // A smaller picture is sent at its own size, on a new encoder; so is a new frame rate, and new tuning.
  submit(320, 180);
  host->programFPS = 15;
  submit(320, 180);
  host->programKeyFrameSeconds = 30;
  submit(320, 180);
  EXPECT_EQ(encodersMade(), (std::vector<std::string>{"640x360@30", "320x180@30", "320x180@15", "320x180@15"}));
}

TEST_F(HostProgramGatewayTest, TheGatewaysThreadIsNotHeldUpWhileAnEncoderOpens) {
  startHost();
  // A guest found and a guest's playback report take the encoder lock on the gateway's thread.
  std::atomic<bool> through{false};
  std::future<uint32_t> other;  // outlives the hook: were the lock held there, it could only finish after it
  whileEncoderOpens = [&] {
    other = std::async(std::launch::async, [this] { return host->programBudget(); });
    through = other.wait_for(2s) == std::future_status::ready;
  };
  submit(640, 360);
  EXPECT_TRUE(through);
}

TEST_F(HostProgramGatewayTest, APictureRacingStopMakesNoEncoderAfterIt) {
  startHost();
  whileEncoderOpens = [this] { host->stop(); };
  host->submitProgram(picture(640, 360, 0), MediaTime{0, 30});
  host->submitProgram(picture(640, 360, 1), MediaTime{1, 30});
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(encodersMade().size(), 1u);
  EXPECT_EQ(frames, 0) << "an encoder made while stop ran went on encoding";
}

TEST_F(HostProgramGatewayTest, GrowingKeyFieldsAskForProgramKeyFrames) {
  startHost();
  host->sawFeeds({{"3", "Ada", "opus", "h264"}});
  submit(640, 360);
  const int before = keyFrames;  // the encoder's first picture
  // Key fields 3, 3, 2, 4, each well past the 0.4 s pacing: a key frame at 3 and at 4 only.
  for (int key : {3, 3, 2, 4}) {
    host->guestChanged("3", "Ada" + US + US + US + US + US + std::to_string(key));
    submit(640, 360, 15);
  }
  EXPECT_EQ(keyFrames - before, 2);
}

// A guest whose subscription comes up just after a key picture went out asks for the next within the
// pacing: its request waits for the end of the interval instead of being lost, and requests meanwhile fold
// into it.
TEST_F(HostProgramGatewayTest, KeyRequestsWithinThePacingAreDeferredNotDropped) {
  startHost();
  submit(640, 360);
  const int before = keyFrames;  // the encoder's first picture
  host->requestKeyFrameNow();
  host->requestKeyFrameNow();
  host->requestKeyFrameNow();
  submit(640, 360, 30);
  EXPECT_EQ(keyFrames - before, 2);
}

TEST_F(HostProgramGatewayTest, TheSlowestLiveGuestWithAFreshReportSteersTheBudget) {
  startHost();
  program = std::make_unique<Ticker>(33ms, [this](int i) {
    host->submitProgram(picture(640, 360, i), MediaTime{i, 30});
  });
  host->onGuestLive.set([this](const std::string& id, bool isLive) {
    std::lock_guard lock(m);
    if (isLive) live.push_back(id);
  });
  FakeGuest slow, smooth;
  ASSERT_EQ(slow.join(gateway, room, 15), "");
  ASSERT_EQ(smooth.join(gateway, room, 15), "");
  ASSERT_TRUE(waitUntil([&] { return guestLive(slow.id()) && guestLive(smooth.id()); }, 15s));
  // A guest the host lists but sees no picture of reports the slowest playback of all: it does not count.
  host->sawFeeds({{"3", "Bob", "opus", "h264"}});
  host->applyProgramBudget(2'000'000);
  // The first reports only start the clock; the feedback steps once they are 2 s old and the budget has
  // settled after its tier change (4 s).
  smooth.reportProgramFPS(30);
  slow.reportProgramFPS(15);
  host->guestChanged("3", "Bob" + US + US + US + "1000000,3000000,1,1,5");
  std::this_thread::sleep_for(4500ms);
  // The slowest that counts plays 15 fps: a step of 250 kbit/s (at 5 fps it would be a quarter of the budget,
  // at 30 none).
  smooth.reportProgramFPS(30);
  ASSERT_TRUE(waitUntil([&] { return host->programBudget() < 2'000'000; }, 5s)) << host->programBudget();
  EXPECT_EQ(host->programBudget(), 1'750'000u);
}

TEST_F(HostProgramGatewayTest, TheGovernorKeepsItsTimersAndSendsTheWishItStores) {
  startHost();
  // 22 pictures a second decode at a medium rate: after 4 s live and 4 s more at that rate, one step down.
  // From 1920 px at 500 kbit/s the bitrate has no room left above the floor of 1920 px, so the edge steps to
  // 1280 px; the new wish is sent in the guest's return display.
  FakeGuest guest;
  ASSERT_EQ(guest.join(gateway, room, 22), "");
  ASSERT_TRUE(waitUntil([&] { return host->returnWishes(guest.id()).has_value(); }, 10s));
  const QualityWish first = host->returnWishes(guest.id())->quality;
  EXPECT_EQ(first.kbps, 500);
  ASSERT_TRUE(waitUntil([&] { return guest.sentQuality() == first; }, 10s));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitUntil([&] { return host->returnWishes(guest.id())->quality.revision > first.revision; }, 20s))
      << "no step down";
  const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const QualityWish stepped = host->returnWishes(guest.id())->quality;
  EXPECT_EQ(first.edge, 1920);
  EXPECT_EQ(stepped, (QualityWish{1280, 0, 500, first.revision + 1}));
  EXPECT_GE(after, 7.0) << "stepped down before 4 s of medium decoding";
  EXPECT_TRUE(waitUntil([&] { return guest.sentQuality() == stepped; }, 5s));
}

}  // namespace
}  // namespace brevanta
