// The guest link in a real gateway's room, for the media tests. The host is played by our own Janus
// client: a program publisher with a moving picture, a return publisher with a tone, and a viewer that
// subscribes to the guest's feed and decodes its camera and microphone.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "janus/gateway_test_support.h"
#include "janus/json_text.h"
#include "janus/log.h"
#include "link/bv_guest_link.h"
#include "link/bv_opus_decoder.h"
#include "link/bv_video_decoder.h"
#include "link/video_test_support.h"
#include "rtc/byte_io.h"
#include "rtc/incoming_packet_filter.h"
#include "tests/fixtures/janus_gateway.h"
#include "tests/fixtures/test_media.h"
#include "tests/fixtures/udp_loss.h"

namespace brevanta::testing {

using janus::Json;
using janus::testing::RealRoundTrip;
using janus::testing::waitUntil;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

inline constexpr int kFps = 30;
inline constexpr double kReturnHz = 440;
inline constexpr double kMicHz = 660;

// Whether an Annex-B access unit holds a key picture (H.264 IDR, H.265 IRAP).
inline bool holdsKeyPicture(const std::byte* data, size_t size, janus::VideoCodec codec) {
  for (size_t i = 0; i + 3 < size; ++i) {
    if (data[i] != std::byte{0} || data[i + 1] != std::byte{0} || data[i + 2] != std::byte{1}) continue;
    const auto header = static_cast<uint8_t>(data[i + 3]);
    const int type = codec == janus::VideoCodec::H264 ? header & 0x1F : (header >> 1) & 0x3F;
    if (codec == janus::VideoCodec::H264 ? type == 5 : type >= 16 && type <= 21) return true;
  }
  return false;
}

// Decoded pictures of the test pattern, matched to the pattern frame they show and measured. The first
// picture is found among the recent frames; later ones follow from their timestamp distance to it (the
// gateway keeps the distances of the sender's timestamps). Each is measured against the luma the sender
// kept of its frame, drawn again only when that is gone.
class PictureLog {
public:
  PictureLog(std::function<int()> sentFrames, PatternLuma& references)
      : _sent(std::move(sentFrames)), _references(references) {}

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
          const double p = _references.psnr(picture, index);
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
      psnr = _references.psnr(picture, index);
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
  PatternLuma& _references;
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
// the guest's camera towards the host's viewer) with nftables inside the test namespace; on both legs also
// a share of what reaches the gateway (both publishers' media, the subscribers' NACKs and key requests),
// each packet on its own draw.
class GatewayLoss {
public:
  enum class Legs { Subscriber, Both };
  GatewayLoss(const testing::JanusGateway& gateway, int percent, Legs legs = Legs::Subscriber)
      : loss_(matches(gateway, legs)) {
    ok = loss_.set(percent);
  }
  bool ok = false;

private:
  static std::vector<std::string> matches(const testing::JanusGateway& gateway, Legs legs) {
    const std::string ports = std::to_string(gateway.firstRtpPort()) + "-" + std::to_string(gateway.lastRtpPort());
    if (legs == Legs::Both) return {"udp sport " + ports, "udp dport " + ports};
    return {"udp sport " + ports};
  }
  testing::UdpLoss loss_;
};

// What the guest's camera road did, as it changed.
struct Seen {
  int32_t budget;
  bool suspended;
  int32_t bitrate;
  Steady::time_point at;
  uint64_t rembs;
};

// The fixture's callbacks run on the link's, the viewer's and the decoders' threads, and one may still be
// running when a stop returns (a decoder whose last reference goes on its own thread hands that thread over
// instead of joining it). Each callback is wrapped by `gated`, which holds the gate by value and passes it
// before the callback touches the fixture; teardown closes it and waits for those inside, so no member goes
// while a callback uses it.
class CallbackGate {
public:
  class Pass {
  public:
    explicit Pass(CallbackGate* gate) : gate_(gate) {}
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() {
      if (gate_) gate_->leave();
    }
    explicit operator bool() const { return gate_ != nullptr; }

  private:
    CallbackGate* gate_;
  };
  // A pass that is false once the gate is closed.
  Pass enter() {
    std::lock_guard lock(m_);
    if (closed_) return Pass(nullptr);
    ++inside_;
    return Pass(this);
  }
  void closeAndWait() {
    std::unique_lock lock(m_);
    closed_ = true;
    cv_.wait(lock, [this] { return inside_ == 0; });
  }

private:
  void leave() {
    std::lock_guard lock(m_);
    --inside_;
    cv_.notify_all();  // under the lock: the waiter may end the fixture as soon as it sees nobody inside
  }
  std::mutex m_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool closed_ = false;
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
    gate->closeAndWait();
  }
  // A fixture callback that runs only while the gate is open, and holds it while it runs.
  template <class F>
  auto gated(F f) {
    return [gate = gate, f = std::move(f)](auto&&... args) mutable {
      if (const auto pass = gate->enter()) f(std::forward<decltype(args)>(args)...);
    };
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
    programEncoder = BVVideoEncoder::initWithKind(1, pictureWidth, pictureHeight, kFps, programBitrate, 4.0);
    ASSERT_TRUE(programEncoder);
    ASSERT_EQ(program.publish(gateway, room, "__prog__", true), "") << gateway.log();
    std::weak_ptr<janus::Publisher> weak = program.publisher;
    programEncoder->setOnFrame(gated([this, weak](const std::vector<uint8_t>& data, uint32_t ts, bool key) {
      if (key) {
        std::lock_guard lock(m);
        programKeys.insert(static_cast<int>(ts / 3000));  // pictures are stamped i / 30 s
      }
      if (auto p = weak.lock()) p->sendVideo(data.data(), data.size(), ts);
    }));
    program.publisher->onKeyframeRequest = gated([this] {
      ++program.keyRequests;
      programEncoder->requestKeyFrame();
    });
  }

  void joinGuest() {
    const auto description = BVLinkRoom::roomFromJSON(
        {{"janus_ws", gateway.wsUrl()}, {"janus_token", ""}, {"room", room}, {"ice_servers", Json::array()}});
    ASSERT_TRUE(description);
    link = BVGuestLink::initWithRoom(description, "Ada", "", {});
    janus::setLog(gated([this](const std::string& line) {
      std::lock_guard lock(m);
      lines.push_back({line, Steady::now()});
    }));
    link->setMaxVideoBitrate(20'000'000);
    link->onState.set(gated([this](BVLinkState s) {
      std::lock_guard lock(m);
      states.push_back(s);
    }));
    link->onProgramPicture.set(gated([this](PixelBufferRef picture, uint32_t ts) {
      programPictures.add(*picture, ts);
      link->noteProgramFrame();
    }));
    link->onReturnAudio.set(gated([this](const float* samples, int32_t frames) {
      std::lock_guard lock(m);
      for (int32_t i = 0; i < frames; ++i) returnAudio.push_back(samples[2 * i]);
    }));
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
      cameraDecoders[kind]->setOnPicture(
          gated([this](PixelBufferRef p, uint32_t ts) { cameraPictures.add(*p, ts); }));
      // As the host does: a decoder that lost its reference asks the guest for a key frame.
      cameraDecoders[kind]->setOnNeedKeyFrame(gated([this] {
        std::shared_ptr<janus::Subscriber> current;
        {
          std::lock_guard lock(m);
          current = viewer;
        }
        if (current) current->requestKeyframe();
      }));
    }
    auto micDecoder = std::shared_ptr<BVOpusDecoder>(BVOpusDecoder::initWithChannels(2));
    // Two tries at most, each printed: a failing start of the subscription is seen, not retried away.
    constexpr int kTries = 2;
    std::string started = "no answer";
    for (int attempt = 1; attempt <= kTries && !started.empty(); ++attempt) {
      {
        std::lock_guard lock(m);
        viewer = janus::Subscriber::create(viewerSession);
      }
      viewer->onVideoFrame = gated([this](const std::byte* data, size_t size, uint32_t ts, janus::VideoCodec codec) {
        cameraKeyPictures += holdsKeyPicture(data, size, codec);
        cameraDecoders[codec == janus::VideoCodec::H265 ? 0 : 1]->decodeAnnexB(
            reinterpret_cast<const uint8_t*>(data), size, ts);
      });
      viewer->onAudioPacket = gated([this, micDecoder, pcm = std::vector<float>(5760 * 2)](
                                        const std::byte* payload, size_t size, uint32_t, uint16_t) mutable {
        const int32_t n = micDecoder->decode(reinterpret_cast<const uint8_t*>(payload), size, pcm.data(), 5760);
        std::lock_guard lock(m);
        for (int32_t i = 0; i < n; ++i) micAudio.push_back(pcm[2 * i]);
      });
      auto answered = std::make_shared<std::promise<std::string>>();
      auto once = std::make_shared<std::once_flag>();
      viewer->start(link->publisherId(), [answered, once](const std::string& e) {
        std::call_once(*once, [&] { answered->set_value(e); });
      });
      auto result = answered->get_future();
      started = result.wait_for(15s) == std::future_status::ready ? result.get() : "no answer";
      std::printf("the host's viewer of the guest, subscription try %d of %d: %s\n", attempt, kTries,
                  started.empty() ? "started" : started.c_str());
      if (!started.empty()) {
        viewer->stop();
        if (attempt < kTries) std::this_thread::sleep_for(300ms);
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
          // Both encoders only read the picture, so one drawing serves the camera, the program and the
          // measuring of what is shown.
          const auto picture = testing::cameraFrame(pictureWidth, pictureHeight, i);
          sentLuma.keep(*picture, i);
          link->submitVideo(picture, MediaTime{i, kFps});
          if (programEncoder) programEncoder->encode(picture, MediaTime{i, kFps});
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
  // The camera's and the program's pictures, and the program's bitrate; set before publishProgram.
  int pictureWidth = 640, pictureHeight = 360;
  int32_t programBitrate = 1'500'000;
  HostPublisher program, ret;
  std::shared_ptr<BVVideoEncoder> programEncoder;
  std::shared_ptr<BVGuestLink> link;
  std::shared_ptr<janus::Session> viewerSession;
  std::shared_ptr<janus::Subscriber> viewer;
  std::shared_ptr<BVVideoDecoder> cameraDecoders[2];
  std::atomic<int> programSent{0}, cameraSent{0}, framesSent{0};
  std::atomic<int> cameraKeyPictures{0};  // access units with a key picture that reached the host's viewer
  // The luma of the frames sent in the last 2.5 s (69 MB at 720p): the first picture shown is looked for
  // among the last 2 s.
  PatternLuma sentLuma{static_cast<size_t>(5 * kFps / 2)};
  // Declared before what the callbacks touch; every callback keeps it alive by value.
  std::shared_ptr<CallbackGate> gate = std::make_shared<CallbackGate>();
  PictureLog programPictures{[this] { return programSent.load(); }, sentLuma};
  PictureLog cameraPictures{[this] { return cameraSent.load(); }, sentLuma};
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

inline void report(const std::string& what, const PictureLog::Stretch& s) {
  std::printf("%s: %d pictures, PSNR min %.1f mean %.1f dB, longest gap %.0f ms\n", what.c_str(), s.pictures,
              s.minPsnr, s.meanPsnr, s.longestGap * 1000);
}

}  // namespace brevanta::testing
