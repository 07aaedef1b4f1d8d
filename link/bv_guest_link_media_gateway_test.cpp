// The guest link's media roads in a real gateway's room. The host is played by our own Janus client: a
// program publisher with a moving picture, a return publisher with a tone, and a viewer that subscribes to
// the guest's feed and decodes its camera and microphone.
#include "link/bv_guest_link.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "janus/gateway_test_support.h"
#include "janus/json_text.h"
#include "janus/log.h"
#include "link/bv_opus_decoder.h"
#include "link/bv_video_decoder.h"
#include "link/video_test_support.h"
#include "rtc/incoming_packet_filter.h"
#include "rtc/byte_io.h"
#include "tests/fixtures/janus_gateway.h"
#include "tests/fixtures/test_media.h"

namespace brevanta {
namespace {

using janus::Json;
using janus::testing::waitUntil;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr int kFps = 30;
constexpr double kReturnHz = 440;
constexpr double kMicHz = 660;
const std::string US(1, kDisplaySeparator);


// The strongest frequency of a clean tone from its zero crossings.
double toneFrequency(const std::vector<float>& samples) {
  int crossings = 0;
  for (size_t i = 1; i < samples.size(); ++i) crossings += (samples[i - 1] < 0) != (samples[i] < 0);
  return crossings / 2.0 / (static_cast<double>(samples.size()) / 48000.0);
}

// Decoded pictures of the test pattern, matched to the pattern frame they show and measured. The first
// picture is found among the recent frames; later ones follow from their timestamp distance to it (the
// gateway keeps the distances of the sender's timestamps).
class PictureLog {
public:
  explicit PictureLog(std::function<int()> sentFrames) : _sent(std::move(sentFrames)) {}

  void add(const PixelBuffer& picture, uint32_t timestamp) {
    const auto now = Steady::now();
    double psnr = 0;
    int index = 0;
    {
      std::lock_guard lock(_anchorM);
      if (!_anchored) {
        const int last = _sent();
        double best = -1;
        for (int index = std::max(0, last - 2 * kFps); index < last; ++index) {
          const double p = testing::lumaPsnr(picture, index);
          if (p > best) {
            best = p;
            _anchorIndex = index;
          }
        }
        _anchorTs = timestamp;
        _anchored = true;
      }
      const int64_t distance = static_cast<int32_t>(timestamp - _anchorTs);
      index = _anchorIndex + static_cast<int>((distance + 1500) / 3000);
      psnr = testing::lumaPsnr(picture, index);
    }
    std::lock_guard lock(_m);
    _entries.push_back({now, psnr, picture.width(), picture.height(), index});
  }

  struct Entry {
    Steady::time_point at;
    double psnr;
    int width, height;
    int index;  // the pattern frame it shows
  };
  std::vector<Entry> entries() const {
    std::lock_guard lock(_m);
    return _entries;
  }
  size_t count() const {
    std::lock_guard lock(_m);
    return _entries.size();
  }
  // Pictures within [from, to), and the longest gap between pictures there (from `from` on).
  struct Stretch {
    int pictures = 0;
    double minPsnr = 99, meanPsnr = 0, longestGap = 0;
  };
  Stretch stretch(Steady::time_point from, Steady::time_point to) const {
    Stretch s;
    Steady::time_point last = from;
    double sum = 0;
    for (const auto& e : entries()) {
      if (e.at < from || e.at >= to) continue;
      ++s.pictures;
      sum += e.psnr;
      s.minPsnr = std::min(s.minPsnr, e.psnr);
      s.longestGap = std::max(s.longestGap, std::chrono::duration<double>(e.at - last).count());
      last = e.at;
    }
    s.longestGap = std::max(s.longestGap, std::chrono::duration<double>(to - last).count());
    s.meanPsnr = s.pictures ? sum / s.pictures : 0;
    return s;
  }

private:
  std::function<int()> _sent;
  std::mutex _anchorM;
  bool _anchored = false;
  int _anchorIndex = 0;
  uint32_t _anchorTs = 0;
  mutable std::mutex _m;
  std::vector<Entry> _entries;
};

// One publisher of the host with its display.
struct HostPublisher {
  std::shared_ptr<janus::Session> session;
  std::shared_ptr<janus::Publisher> publisher;
  std::atomic<int> keyRequests{0};
  std::mutex m;
  std::vector<uint32_t> rembs;

  std::string publish(const testing::JanusGateway& gateway, const std::string& room, const std::string& display,
                      bool video) {
    janus::Config config;
    config.ws = gateway.wsUrl();
    config.room = room;
    std::string error;
    session = janus::testing::openSession(config, &error);
    if (!session) return error;
    publisher = janus::Publisher::create(session);
    publisher->onKeyframeRequest = [this] { ++keyRequests; };
    publisher->onBitrate = [this](uint32_t bps) {
      std::lock_guard lock(m);
      rembs.push_back(bps);
    };
    janus::Publisher::Options options;
    options.display = display;
    options.video = video;
    options.audio = true;
    options.codec = janus::VideoCodec::H264;
    auto started = std::make_shared<std::promise<std::string>>();
    auto once = std::make_shared<std::once_flag>();
    publisher->start(options, {}, [started, once](const std::string& e) {
      std::call_once(*once, [&] { started->set_value(e); });
    });
    auto result = started->get_future();
    return result.wait_for(15s) == std::future_status::ready ? result.get() : "no answer";
  }
  std::vector<uint32_t> figures() {
    std::lock_guard lock(m);
    return rembs;
  }
  ~HostPublisher() {
    if (publisher) publisher->stop();
    if (session) session->close();
  }
};

// Drops a share of the gateway's outgoing media packets (program, return feed and RTCP towards the guest,
// the guest's camera towards the host's viewer) with nftables inside the test namespace.
class GatewayLoss {
public:
  GatewayLoss(const testing::JanusGateway& gateway, int percent) {
    run("add table inet brevanta_loss");
    run("'add chain inet brevanta_loss input { type filter hook input priority 0 ; }'");
    ok = run("add rule inet brevanta_loss input udp sport " + std::to_string(gateway.firstRtpPort()) + "-" +
             std::to_string(gateway.lastRtpPort()) + " numgen random mod 100 '<' " + std::to_string(percent) +
             " drop");
  }
  ~GatewayLoss() { run("delete table inet brevanta_loss"); }
  bool ok = false;

private:
  static bool run(const std::string& args) { return std::system(("nft " + args + " >/dev/null 2>&1").c_str()) == 0; }
};

// What the guest's camera road did, as it changed.
struct Seen {
  int32_t budget;
  bool suspended;
  int32_t bitrate;
  Steady::time_point at;
  uint64_t rembs;
};

class GuestMediaGatewayTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(gateway.start(&error)) << error;
  }
  void TearDown() override {
    stopSending();
    watching = false;
    if (watcher.joinable()) watcher.join();
    if (viewer) viewer->stop();
    for (auto& decoder : cameraDecoders) {
      if (decoder) decoder->invalidate();
    }
    if (viewerSession) viewerSession->close();
    if (link) link->stop();
    if (programEncoder) programEncoder->invalidate();
    janus::setLog(nullptr);
  }
  // The first link log line that begins with `prefix`, and when it came.
  std::optional<std::pair<std::string, Steady::time_point>> line(const std::string& prefix) {
    std::lock_guard lock(m);
    for (const auto& l : lines) {
      if (l.first.starts_with(prefix)) return l;
    }
    return std::nullopt;
  }

  void createRoom(int32_t bitrate) {
    const Json created = gateway.roomRequest({{"request", "create"}, {"room", room}, {"secret", "adminpwd"},
                                              {"videocodec", "h264,h265"}, {"audiocodec", "opus"},
                                              {"bitrate", bitrate}});
    ASSERT_EQ(created.value("videoroom", ""), "created") << created.dump() << gateway.log();
  }

  // The host's program feed with its own encoder; a picture-loss indication makes the next picture a key
  // frame, as the host's program encoder does.
  void publishProgram() {
    programEncoder = BVVideoEncoder::initWithKind(1, 640, 360, kFps, 1'500'000, 4.0);
    ASSERT_TRUE(programEncoder);
    ASSERT_EQ(program.publish(gateway, room, "__prog__", true), "") << gateway.log();
    std::weak_ptr<janus::Publisher> weak = program.publisher;
    programEncoder->setOnFrame([this, weak](const std::vector<uint8_t>& data, uint32_t ts, bool key) {
      if (key) {
        std::lock_guard lock(m);
        programKeys.insert(static_cast<int>(ts / 3000));  // pictures are stamped i / 30 s
      }
      if (auto p = weak.lock()) p->sendVideo(data.data(), data.size(), ts);
    });
    program.publisher->onKeyframeRequest = [this] {
      ++program.keyRequests;
      programEncoder->requestKeyFrame();
    };
  }

  void joinGuest() {
    const auto description = BVLinkRoom::roomFromJSON(
        {{"janus_ws", gateway.wsUrl()}, {"janus_token", ""}, {"room", room}, {"ice_servers", Json::array()}});
    ASSERT_TRUE(description);
    link = BVGuestLink::initWithRoom(description, "Ada", "", {});
    janus::setLog([this](const std::string& line) {
      std::lock_guard lock(m);
      lines.push_back({line, Steady::now()});
    });
    link->setMaxVideoBitrate(20'000'000);
    link->onState.set([this](BVLinkState s) {
      std::lock_guard lock(m);
      states.push_back(s);
    });
    link->onProgramPicture.set([this](PixelBufferRef picture, uint32_t ts) {
      programPictures.add(*picture, ts);
      link->noteProgramFrame();
    });
    link->onReturnAudio.set([this](const float* samples, int32_t frames) {
      std::lock_guard lock(m);
      for (int32_t i = 0; i < frames; ++i) returnAudio.push_back(samples[2 * i]);
    });
    // The gateway's first REMB figures come as soon as the connection is up: watch from the start.
    watching = true;
    watcher = std::thread([this] {
      while (watching) {
        const auto s = link->cameraSnapshot();
        {
          std::lock_guard lock(m);
          if (seen.empty() || seen.back().budget != s.videoBudgetBps || seen.back().suspended != s.suspended ||
              seen.back().bitrate != s.encoderBitrate || seen.back().rembs != s.rembCount) {
            seen.push_back({s.videoBudgetBps, s.suspended, s.encoderBitrate, Steady::now(), s.rembCount});
          }
        }
        std::this_thread::sleep_for(2ms);
      }
    });
    link->start();
    ASSERT_TRUE(waitUntil([&] { return link->state() == BVLinkStateLive; }, 15s)) << gateway.log();
  }
  std::vector<Seen> budgets() {
    std::lock_guard lock(m);
    return seen;
  }

  void publishReturn() {
    ASSERT_EQ(ret.publish(gateway, room, "__ret__" + link->publisherId(), false), "") << gateway.log();
    ASSERT_TRUE(waitUntil([&] { return link->returnFeed() == ret.publisher->id(); }, 10s));
  }

  // The host's viewer of the guest's feed: camera pictures measured, microphone decoded.
  void watchGuest() {
    janus::Config config;
    config.ws = gateway.wsUrl();
    config.room = room;
    std::string error;
    viewerSession = janus::testing::openSession(config, &error);
    ASSERT_TRUE(viewerSession) << error;
    for (int kind = 0; kind < 2; ++kind) {
      cameraDecoders[kind] = BVVideoDecoder::initWithKind(kind);
      cameraDecoders[kind]->setNativeOutput(true);
      cameraDecoders[kind]->setOnPicture([this](PixelBufferRef p, uint32_t ts) { cameraPictures.add(*p, ts); });
      // As the host does: a decoder that lost its reference asks the guest for a key frame.
      cameraDecoders[kind]->setOnNeedKeyFrame([this] {
        std::shared_ptr<janus::Subscriber> current;
        {
          std::lock_guard lock(m);
          current = viewer;
        }
        if (current) current->requestKeyframe();
      });
    }
    auto micDecoder = std::shared_ptr<BVOpusDecoder>(BVOpusDecoder::initWithChannels(2));
    std::string started = "no answer";
    for (int attempt = 0; attempt < 10 && !started.empty(); ++attempt) {
      {
        std::lock_guard lock(m);
        viewer = janus::Subscriber::create(viewerSession);
      }
      viewer->onVideoFrame = [this](const std::byte* data, size_t size, uint32_t ts, janus::VideoCodec codec) {
        cameraDecoders[codec == janus::VideoCodec::H265 ? 0 : 1]->decodeAnnexB(
            reinterpret_cast<const uint8_t*>(data), size, ts);
      };
      viewer->onAudioPacket = [this, micDecoder, pcm = std::vector<float>(5760 * 2)](
                                  const std::byte* payload, size_t size, uint32_t, uint16_t) mutable {
        const int32_t n = micDecoder->decode(reinterpret_cast<const uint8_t*>(payload), size, pcm.data(), 5760);
        std::lock_guard lock(m);
        for (int32_t i = 0; i < n; ++i) micAudio.push_back(pcm[2 * i]);
      };
      auto answered = std::make_shared<std::promise<std::string>>();
      auto once = std::make_shared<std::once_flag>();
      viewer->start(link->publisherId(), [answered, once](const std::string& e) {
        std::call_once(*once, [&] { answered->set_value(e); });
      });
      auto result = answered->get_future();
      started = result.wait_for(15s) == std::future_status::ready ? result.get() : "no answer";
      if (!started.empty()) {
        viewer->stop();
        std::this_thread::sleep_for(300ms);
      }
    }
    ASSERT_EQ(started, "");
  }

  // Real time media from both ends: the host's program and return tone, the guest's camera and microphone.
  void startSending() {
    sending = true;
    sender = std::thread([this] {
      testing::TestToneEncoder tone(kReturnHz);
      std::vector<float> mic(480 * 2);
      const auto start = Steady::now();
      int64_t micFrames = 0;
      for (int tick = 0; sending; ++tick) {
        std::this_thread::sleep_until(start + tick * 10ms);
        const double t = std::chrono::duration<double>(Steady::now() - start).count();
        for (int i = 0; i < 480; ++i, ++micFrames) {
          mic[2 * i] = mic[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * M_PI * kMicHz * micFrames / 48000.0));
        }
        link->submitAudio(mic.data(), 480);
        if (tick % 2 == 0 && ret.publisher) {
          const auto packet = tone.next();
          ret.publisher->sendAudio(packet.data(), packet.size(), tone.timestamp());
        }
        // Like a camera, a sender that fell behind skips the pictures it missed instead of bursting.
        if (cameraSent.load() <= t * kFps) {
          const int i = static_cast<int>(t * kFps);
          {
            std::lock_guard lock(m);
            sentAt.resize(static_cast<size_t>(i) + 1, Steady::now());
          }
          link->submitVideo(testing::cameraFrame(640, 360, i), MediaTime{i, kFps});
          if (programEncoder) programEncoder->encode(testing::cameraFrame(640, 360, i), MediaTime{i, kFps});
          cameraSent = i + 1;
          programSent = i + 1;
          ++framesSent;
        }
      }
    });
  }
  // A room of 8 Mbit/s with the host's program and return feeds, the guest joined, the host watching it, and
  // media flowing both ways.
  void everythingFlowing() {
    createRoom(8'000'000);
    if (!HasFatalFailure()) publishProgram();
    if (!HasFatalFailure()) joinGuest();
    if (!HasFatalFailure()) publishReturn();
    if (!HasFatalFailure()) watchGuest();
    if (!HasFatalFailure()) startSending();
  }
  void stopSending() {
    sending = false;
    if (sender.joinable()) sender.join();
  }


  std::vector<float> tail(const std::vector<float>& audio, double skipSeconds) {
    std::lock_guard lock(m);
    const size_t skip = static_cast<size_t>(skipSeconds * 48000);
    return audio.size() > skip ? std::vector<float>(audio.begin() + skip, audio.end()) : std::vector<float>{};
  }
  bool lost() {
    std::lock_guard lock(m);
    return std::find(states.begin(), states.end(), BVLinkStateLost) != states.end();
  }

  testing::JanusGateway gateway;
  const std::string room = "guestmedia";
  HostPublisher program, ret;
  std::shared_ptr<BVVideoEncoder> programEncoder;
  std::shared_ptr<BVGuestLink> link;
  std::shared_ptr<janus::Session> viewerSession;
  std::shared_ptr<janus::Subscriber> viewer;
  std::shared_ptr<BVVideoDecoder> cameraDecoders[2];
  std::atomic<int> programSent{0}, cameraSent{0}, framesSent{0};
  PictureLog programPictures{[this] { return programSent.load(); }};
  PictureLog cameraPictures{[this] { return cameraSent.load(); }};
  std::mutex m;
  std::vector<BVLinkState> states;
  std::vector<float> returnAudio, micAudio;
  std::atomic<bool> sending{false};
  std::thread sender;
  std::vector<Seen> seen;
  std::vector<std::pair<std::string, Steady::time_point>> lines;
  std::set<int> programKeys;                 // pattern frames the host sent as key frames
  std::vector<Steady::time_point> sentAt;    // when each pattern frame was sent
  int sentBy(Steady::time_point t) {
    std::lock_guard lock(m);
    return static_cast<int>(std::upper_bound(sentAt.begin(), sentAt.end(), t) - sentAt.begin());
  }
  std::set<int> keys() {
    std::lock_guard lock(m);
    return programKeys;
  }
  std::atomic<bool> watching{false};
  std::thread watcher;
};

void report(const std::string& what, const PictureLog::Stretch& s) {
  std::printf("%s: %d pictures, PSNR min %.1f mean %.1f dB, longest gap %.0f ms\n", what.c_str(), s.pictures,
              s.minPsnr, s.meanPsnr, s.longestGap * 1000);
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
// The gateway sizes what it keeps for retransmission by the round trip it measures from our receiver
// reports; inside one namespace that is ~0 ms, and then it keeps nothing to send again. Each sender report
// is held 3 ms on arrival, as a real path's round trip would.
class RealRoundTrip {
public:
  RealRoundTrip() {
    rtc::setIncomingPacketFilterForTesting([](const rtc::Message& packet) {
      if (packet.type == rtc::Message::Control && packet.size() >= 2 && rtc::u8(packet.data() + 1) == 200)
        std::this_thread::sleep_for(3ms);
      return false;
    });
  }
  ~RealRoundTrip() { rtc::setIncomingPacketFilterForTesting(nullptr); }
};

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
