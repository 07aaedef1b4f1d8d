// The subscriber against a real gateway: our own test publisher (on the rtc layer) sends known frames
// and Opus packets into a room, and a second session subscribes to that feed.
#include "janus/subscriber.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "janus/candidates.h"
#include "janus/gateway_test_support.h"
#include "janus/log.h"
#include "janus/remote_candidate_gate.h"
#include "janus/web_socket_transport.h"
#include "rtc/byte_io.h"
#include "rtc/h264_rtp_packetizer.h"
#include "rtc/incoming_packet_filter.h"
#include "rtc/peer_connection.h"
#include "rtc/pli_handler.h"
#include "rtc/rtcp_nack_responder.h"
#include "rtc/rtcp_sr_reporter.h"
#include "rtc/rtp.h"
#include "tests/fixtures/child_process.h"
#include "tests/fixtures/janus_gateway.h"

namespace brevanta::janus {
namespace {

using namespace std::chrono_literals;
using brevanta::testing::JanusGateway;
using brevanta::janus::testing::waitUntil;
using brevanta::testing::JanusGatewayOptions;

constexpr const char* kRoom = "5678";  // no pin
constexpr uint8_t kOpusPayloadType = 111;  // the gateway's, in its offers to subscribers

std::shared_ptr<Session> openSession(const JanusGateway& gateway) {
  Config config;
  config.ws = gateway.wsUrl();
  config.room = kRoom;
  return janus::testing::openSession(config);
}

// Publishes one H.264 and one Opus stream the way a guest does, on the rtc layer alone.
class TestPublisher {
public:
  explicit TestPublisher(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  ~TestPublisher() {
    if (!handleId_.empty()) session_->detach(handleId_);
    if (peerConnection_) peerConnection_->close();
  }

  // Joins, publishes and waits until the gateway reports the media up.
  bool start(std::string* error) {
    std::promise<std::string> attached;
    session_->attach("janus.plugin.videoroom", [&](const std::string& id, const std::string& e) {
      attached.set_value(e.empty() ? id : "");
    });
    handleId_ = attached.get_future().get();
    if (handleId_.empty()) return fail(error, "attach failed");

    auto shared = shared_;
    HandleCallbacks callbacks;
    callbacks.trickle = [shared](const Json& candidate) { shared->gate.add(shared->peerConnection(), candidate); };
    callbacks.webrtcup = [shared] { shared->webrtcUp = true; };
    session_->setHandleCallbacks(handleId_, callbacks);

    const Json join = request({{"request", "join"}, {"ptype", "publisher"}, {"room", kRoom}, {"display", "test"}});
    feedId_ = jsonText(join["plugindata"]["data"]["id"]);
    if (feedId_.empty()) return fail(error, "join failed: " + join.dump());

    peerConnection_ = std::make_shared<rtc::PeerConnection>();
    shared->setPeerConnection(peerConnection_);
    rtc::Description::Video video("0", rtc::Description::Direction::SendOnly);
    video.addH264Codec(96);
    video.addSSRC(0x1000, "test-video", "test", "video0");
    videoTrack_ = peerConnection_->addTrack(video);
    auto videoConfig = std::make_shared<rtc::RtpPacketizationConfig>(0x1000, "test-video", 96, 90000);
    videoTrack_->setMediaHandler(std::make_shared<rtc::H264RtpPacketizer>(rtc::NalSeparator::StartSequence, videoConfig));
    videoTrack_->chainMediaHandler(std::make_shared<rtc::RtcpSrReporter>(videoConfig));
    videoTrack_->chainMediaHandler(std::make_shared<rtc::RtcpNackResponder>(2048));
    videoTrack_->chainMediaHandler(std::make_shared<rtc::PliHandler>([shared] { ++shared->keyframeRequests; }));
    rtc::Description::Audio audio("1", rtc::Description::Direction::SendOnly);
    audio.addOpusCodec(111);
    audio.addSSRC(0x2000, "test-audio", "test", "audio0");
    audioTrack_ = peerConnection_->addTrack(audio);
    auto audioConfig = std::make_shared<rtc::RtpPacketizationConfig>(0x2000, "test-audio", 111, 48000);
    audioTrack_->setMediaHandler(std::make_shared<rtc::RtpPacketizer>(audioConfig));
    audioTrack_->chainMediaHandler(std::make_shared<rtc::RtcpSrReporter>(audioConfig));

    std::promise<std::string> offer;
    std::weak_ptr<rtc::PeerConnection> weakConnection = peerConnection_;
    const std::string handleId = handleId_;
    auto session = session_;
    peerConnection_->onLocalDescription([&offer](rtc::Description description) { offer.set_value(description); });
    peerConnection_->onLocalCandidate([session, handleId, weakConnection](rtc::Candidate candidate) {
      if (auto connection = weakConnection.lock()) {
        session->trickle(handleId, candidateToJson(candidate, connection->localDescription()));
      }
    });
    peerConnection_->onGatheringStateChange([session, handleId](rtc::PeerConnection::GatheringState state) {
      if (state == rtc::PeerConnection::GatheringState::Complete) session->trickle(handleId, {{"completed", true}});
    });
    peerConnection_->setLocalDescription();
    const Json published = request({{"request", "publish"}, {"audio", true}, {"video", true}},
                                   {{"type", "offer"}, {"sdp", offer.get_future().get()}});
    if (!published.contains("jsep")) return fail(error, "publish failed: " + published.dump());
    peerConnection_->setRemoteDescription(rtc::Description(textMember(published["jsep"], "sdp", ""), "answer"));
    shared->gate.open(peerConnection_);
    if (!waitUntil([&] { return shared->webrtcUp.load() && videoTrack_->isOpen(); }, 10s)) {
      return fail(error, "publisher media never came up");
    }
    return true;
  }

  const std::string& feedId() const { return feedId_; }
  int keyframeRequests() const { return shared_->keyframeRequests.load(); }
  void sendVideo(const rtc::binary& frame, uint32_t timestamp) { videoTrack_->sendFrame(frame, rtc::FrameInfo(timestamp)); }
  void sendAudio(const rtc::binary& packet, uint32_t timestamp) { audioTrack_->sendFrame(packet, rtc::FrameInfo(timestamp)); }
  Json unpublish() { return request({{"request", "unpublish"}}); }

private:
  // Held by the connection's own chain (the key-frame counter), so it must not hold the connection: the
  // two would keep each other, and the callbacks that hold the session, alive past the publisher.
  struct Shared {
    std::mutex mutex;
    std::weak_ptr<rtc::PeerConnection> connection;
    RemoteCandidateGate gate;
    std::atomic<bool> webrtcUp{false};
    std::atomic<int> keyframeRequests{0};
    std::shared_ptr<rtc::PeerConnection> peerConnection() {
      std::lock_guard lock(mutex);
      return connection.lock();
    }
    void setPeerConnection(const std::shared_ptr<rtc::PeerConnection>& pc) {
      std::lock_guard lock(mutex);
      connection = pc;
    }
  };

  Json request(const Json& body, const Json& jsep = Json()) {
    std::promise<Json> reply;
    session_->message(handleId_, body, jsep, [&reply](const Json& r, const std::string& error) {
      reply.set_value(error.empty() ? r : Json());
    });
    auto future = reply.get_future();
    return future.wait_for(10s) == std::future_status::ready ? future.get() : Json();
  }
  static bool fail(std::string* error, const std::string& text) {
    *error = text;
    return false;
  }

  std::shared_ptr<Session> session_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::string handleId_;
  std::string feedId_;
  std::shared_ptr<rtc::PeerConnection> peerConnection_;
  std::shared_ptr<rtc::Track> videoTrack_;
  std::shared_ptr<rtc::Track> audioTrack_;
};

// Random bytes without two zeros in a row, so no start code appears inside a unit.
void appendUnit(rtc::binary& out, uint8_t header, size_t size, std::mt19937& random) {
  for (int b : {0, 0, 0, 1}) out.push_back(std::byte(b));
  out.push_back(std::byte(header));
  for (size_t i = 0; i < size; ++i) out.push_back(std::byte(1 + random() % 255));
}

// Sends 30 frames/s (a key frame with parameter sets every 30th, sizes up to several packets) and an
// Opus packet every 20 ms from a thread of its own, and remembers what it sent.
class MediaPump {
public:
  struct Sent {
    std::vector<std::pair<rtc::binary, uint32_t>> frames;
    std::vector<rtc::binary> packets;
  };

  explicit MediaPump(TestPublisher& publisher) : publisher_(publisher), thread_([this] { run(); }) {}
  ~MediaPump() { stop(); }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  Sent sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

private:
  void run() {
    std::mt19937 random(7);
    const auto start = std::chrono::steady_clock::now();
    int frames = 0;
    int packets = 0;
    while (running_) {
      const auto elapsed = std::chrono::steady_clock::now() - start;
      if (elapsed >= frames * 33333us) {
        rtc::binary frame;
        if (frames % 30 == 0) {
          appendUnit(frame, 0x67, 12, random);  // SPS
          appendUnit(frame, 0x68, 4, random);   // PPS
          appendUnit(frame, 0x65, 4000 + random() % 3000, random);
        } else {
          appendUnit(frame, 0x41, 300 + random() % 2500, random);
        }
        const uint32_t timestamp = 90000 + static_cast<uint32_t>(frames) * 3000;
        publisher_.sendVideo(frame, timestamp);
        std::lock_guard lock(mutex_);
        sent_.frames.emplace_back(std::move(frame), timestamp);
        ++frames;
      }
      if (elapsed >= packets * 20ms) {
        rtc::binary packet;
        for (size_t i = 0, n = 60 + random() % 100; i < n; ++i) packet.push_back(std::byte(random()));
        publisher_.sendAudio(packet, static_cast<uint32_t>(packets) * 960);
        std::lock_guard lock(mutex_);
        sent_.packets.push_back(std::move(packet));
        ++packets;
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  TestPublisher& publisher_;
  std::atomic<bool> running_{true};
  std::mutex mutex_;
  Sent sent_;
  std::thread thread_;
};

struct Received {
  std::mutex mutex;
  std::vector<std::pair<rtc::binary, uint32_t>> frames;
  std::vector<VideoCodec> codecs;
  std::vector<std::pair<rtc::binary, uint16_t>> packets;
  std::vector<std::string> completions;
  std::atomic<int> ended{0};

  void attach(Subscriber& subscriber) {
    subscriber.onVideoFrame = [this](const std::byte* data, size_t size, uint32_t timestamp, VideoCodec codec) {
      std::lock_guard lock(mutex);
      frames.emplace_back(rtc::binary(data, data + size), timestamp);
      codecs.push_back(codec);
    };
    subscriber.onAudioPacket = [this](const std::byte* data, size_t size, uint32_t, uint16_t sequence) {
      std::lock_guard lock(mutex);
      packets.emplace_back(rtc::binary(data, data + size), sequence);
    };
    subscriber.onEnded = [this] { ++ended; };
  }
  Subscriber::StartCompletion completion() {
    return [this](const std::string& error) {
      std::lock_guard lock(mutex);
      completions.push_back(error);
    };
  }
  size_t frameCount() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
  size_t completionCount() {
    std::lock_guard lock(mutex);
    return completions.size();
  }
};

// Every frame after the first (which may have begun before the subscription did) is one that was sent,
// byte for byte, the next one after its predecessor, with the same timestamp step.
void expectFramesIntact(const MediaPump::Sent& sent, Received& received, size_t atLeast) {
  std::map<rtc::binary, size_t> index;
  for (size_t i = 0; i < sent.frames.size(); ++i) index.emplace(sent.frames[i].first, i);
  std::lock_guard lock(received.mutex);
  ASSERT_GE(received.frames.size(), atLeast + 1);
  std::optional<size_t> previous;
  uint32_t previousTimestamp = 0;
  for (size_t k = 1; k < received.frames.size(); ++k) {
    const auto& [bytes, timestamp] = received.frames[k];
    const auto found = index.find(bytes);
    ASSERT_NE(found, index.end()) << "received frame " << k << " (" << bytes.size() << " bytes) was never sent";
    if (previous) {
      ASSERT_EQ(found->second, *previous + 1) << "frames lost or reordered before received frame " << k;
      EXPECT_EQ(timestamp - previousTimestamp, sent.frames[found->second].second - sent.frames[*previous].second);
    }
    previous = found->second;
    previousTimestamp = timestamp;
  }
  for (VideoCodec codec : received.codecs) EXPECT_EQ(codec, VideoCodec::H264);
}

void expectOpusIntact(const MediaPump::Sent& sent, Received& received, size_t atLeast) {
  std::map<rtc::binary, size_t> index;
  for (size_t i = 0; i < sent.packets.size(); ++i) index.emplace(sent.packets[i], i);
  std::lock_guard lock(received.mutex);
  ASSERT_GE(received.packets.size(), atLeast);
  for (size_t k = 0; k < received.packets.size(); ++k) {
    const auto found = index.find(received.packets[k].first);
    ASSERT_NE(found, index.end()) << "received Opus packet " << k << " differs from every packet sent";
    if (k > 0) {
      EXPECT_EQ(found->second, index[received.packets[k - 1].first] + 1) << "packet " << k;
      EXPECT_EQ(static_cast<uint16_t>(received.packets[k].second - received.packets[k - 1].second), 1);
    }
  }
}

// A gateway, a publisher on one session, and a subscriber on another.
struct Stage {
  JanusGateway gateway;
  std::shared_ptr<Session> publisherSession;
  std::shared_ptr<Session> subscriberSession;
  std::unique_ptr<TestPublisher> publisher;

  explicit Stage(JanusGatewayOptions options) : gateway(options) {}
  ~Stage() {
    publisher.reset();
    if (subscriberSession) subscriberSession->close();
    if (publisherSession) publisherSession->close();
    // Stopped subscribers let their connections go on threads of their own; let them finish before
    // the process may end.
    std::this_thread::sleep_for(200ms);
  }
  void start() {
    std::string error;
    ASSERT_TRUE(gateway.start(&error)) << error;
    publisherSession = openSession(gateway);
    subscriberSession = openSession(gateway);
    ASSERT_TRUE(publisherSession && subscriberSession) << gateway.log();
    publisher = std::make_unique<TestPublisher>(publisherSession);
    ASSERT_TRUE(publisher->start(&error)) << error << "\n" << gateway.log();
  }
  // A subscriber of the publisher's feed that reports into `received`.
  std::shared_ptr<Subscriber> subscribe(Received& received, std::function<void()> onKeyframeNeeded = nullptr) {
    auto subscriber = Subscriber::create(subscriberSession);
    received.attach(*subscriber);
    subscriber->onKeyframeNeeded = std::move(onKeyframeNeeded);
    subscriber->start(publisher->feedId(), received.completion());
    return subscriber;
  }
};

class SubscriberGateway : public ::testing::TestWithParam<bool> {};

TEST_P(SubscriberGateway, ReceivesTheFeedIntactAndFollowsItsRenegotiation) {
  Stage stage(JanusGatewayOptions{.fullTrickle = GetParam()});
  ASSERT_NO_FATAL_FAILURE(stage.start());
  MediaPump pump(*stage.publisher);

  Received received;
  auto subscriber = stage.subscribe(received);
  ASSERT_TRUE(waitUntil([&] { return received.frameCount() >= 60; }, 15s))
      << "frames: " << received.frameCount() << "\n" << stage.gateway.log();
  {
    std::lock_guard lock(received.mutex);
    EXPECT_EQ(received.completions, std::vector<std::string>{""});
  }
  EXPECT_GT(subscriber->bytesReceived(), 100'000u);

  // A key-frame request reaches the publisher as a PLI.
  const int before = stage.publisher->keyframeRequests();
  subscriber->requestKeyframe();
  EXPECT_TRUE(waitUntil([&] { return stage.publisher->keyframeRequests() > before; }, 3s));

  pump.stop();
  expectFramesIntact(pump.sent(), received, 59);
  expectOpusIntact(pump.sent(), received, 50);

  // Unpublishing renegotiates the subscription: a new offer, answered with a second "start".
  const Json unpublished = stage.publisher->unpublish();
  EXPECT_EQ(unpublished["plugindata"]["data"]["unpublished"], "ok") << unpublished.dump();
  ASSERT_TRUE(waitUntil([&] { return received.completionCount() >= 2; }, 10s)) << stage.gateway.log();
  {
    std::lock_guard lock(received.mutex);
    EXPECT_EQ(received.completions, (std::vector<std::string>{"", ""}));
  }
  subscriber->stop();
}

INSTANTIATE_TEST_SUITE_P(Trickle, SubscriberGateway, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Full" : "Half"; });

// Loses one in twenty (5 %) of the first copies of video packets. The gateway keeps packets for
// retransmission only once it has measured a round trip of at least a millisecond from our receiver
// reports, which a link inside one machine rarely shows: so each sender report is held up for 3 ms
// (our report answers it at once), and the dropper first probes until one dropped packet comes back,
// then pauses until count() is called, and from then on counts every drop and every packet back.
class FirstCopyDropper {
public:
  FirstCopyDropper() {
    rtc::setIncomingPacketFilterForTesting([this](const rtc::Message& packet) { return drop(packet); });
  }
  ~FirstCopyDropper() { rtc::setIncomingPacketFilterForTesting(nullptr); }

  bool repairSeen() { return phase_ != Phase::Probing; }
  void count() { phase_ = Phase::Counting; }
  size_t dropped() {
    std::lock_guard lock(mutex_);
    return dropped_;
  }
  size_t missing() {
    std::lock_guard lock(mutex_);
    return missing_.size();
  }

private:
  enum class Phase { Probing, Paused, Counting };

  bool drop(const rtc::Message& packet) {
    if (packet.type == rtc::Message::Control) {
      if (packet.size() >= 2 && rtc::u8(packet.data() + 1) == 200) std::this_thread::sleep_for(3ms);
      return false;
    }
    // The header is readable while the rest is still protected.
    if (packet.size() < rtc::kRtpHeaderSize || (rtc::u8(packet.data() + 1) & 0x7F) == kOpusPayloadType) return false;
    std::lock_guard lock(mutex_);
    const uint64_t key = uint64_t{rtc::be32(packet.data() + 8)} << 16 | rtc::be16(packet.data() + 2);
    if (!seen_.insert(key).second) {
      if (probes_.erase(key) && phase_ == Phase::Probing) phase_ = Phase::Paused;
      missing_.erase(key);
      return false;
    }
    if (phase_ == Phase::Paused || ++count_ % 20 != 7) return false;
    if (phase_ == Phase::Probing) {
      probes_.insert(key);
    } else {
      missing_.insert(key);
      ++dropped_;
    }
    return true;
  }

  std::mutex mutex_;
  std::atomic<Phase> phase_{Phase::Probing};
  std::set<uint64_t> seen_;
  std::set<uint64_t> probes_;
  std::set<uint64_t> missing_;  // dropped while counting, not yet seen again
  size_t dropped_ = 0;
  uint64_t count_ = 0;
};

TEST(SubscriberGatewayLoss, NacksRecoverDroppedFirstCopies) {
  Stage stage(JanusGatewayOptions{});
  ASSERT_NO_FATAL_FAILURE(stage.start());
  FirstCopyDropper dropper;
  MediaPump pump(*stage.publisher);

  Received received;
  std::atomic<int> giveUps{0};
  auto subscriber = stage.subscribe(received, [&giveUps] { ++giveUps; });
  ASSERT_TRUE(waitUntil([&] { return dropper.repairSeen(); }, 30s))
      << "the gateway never sent a dropped packet again; frames: " << received.frameCount();
  std::this_thread::sleep_for(500ms);  // gaps of unrepaired probes are given up by now
  size_t firstCounted = 0;
  {
    std::lock_guard lock(received.mutex);
    firstCounted = received.frames.size();
    received.frames.clear();
  }
  giveUps = 0;
  dropper.count();
  ASSERT_TRUE(waitUntil([&] { return received.frameCount() >= 150; }, 20s)) << "frames: " << received.frameCount();
  pump.stop();
  std::this_thread::sleep_for(300ms);  // the last retransmissions
  subscriber->stop();

  std::cout << "dropped " << dropper.dropped() << " first copies in " << received.frameCount()
            << " frames, after " << firstCounted << " frames of probing\n";
  EXPECT_GE(dropper.dropped(), 10u) << "too few first copies dropped to show anything";
  EXPECT_EQ(dropper.missing(), 0u) << "of " << dropper.dropped() << " dropped first copies";
  EXPECT_EQ(giveUps.load(), 0);
  expectFramesIntact(pump.sent(), received, 149);
}

// Run by DropShareMakesNacksGiveUpsAndKeyframeRequests in a child process with BREVANTA_LINK_DROP_PCT=20:
// every retransmission of a dropped number is dropped again, so each gap is asked for, then given up.
TEST(SubscriberGatewayChild, DISABLED_UnderTheDropShare) {
  std::mutex mutex;
  std::vector<std::string> lines;
  setLog([&](const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  });
  Stage stage(JanusGatewayOptions{});
  ASSERT_NO_FATAL_FAILURE(stage.start());
  MediaPump pump(*stage.publisher);
  Received received;
  auto subscriber = stage.subscribe(received);
  // Pictures after a loss wait for a whole key picture, which a fifth of every packet lost makes rare:
  // the subscription's media flowing is the start.
  ASSERT_TRUE(waitUntil([&] { return subscriber->bytesReceived() > 20000; }, 15s)) << stage.gateway.log();
  const int requestsAtStart = stage.publisher->keyframeRequests();
  // The reorder's statistics line comes after 5 s.
  const auto reorderLine = [&] {
    std::lock_guard lock(mutex);
    for (const auto& line : lines) {
      if (line.rfind("video packets:", 0) == 0) return line;
    }
    return std::string();
  };
  ASSERT_TRUE(waitUntil([&] { return !reorderLine().empty(); }, 10s));
  pump.stop();
  subscriber->stop();
  setLog(nullptr);

  unsigned received5s = 0, outOfOrder = 0, askedAgain = 0, givenUp = 0, skipped = 0, late = 0;
  double seconds = 0;
  const std::string line = reorderLine();
  ASSERT_EQ(std::sscanf(line.c_str(),
                        "video packets: %u in %lfs, %u out of order, %u asked again, %u given up, %u skipped to a key "
                        "picture, %u late",
                        &received5s, &seconds, &outOfOrder, &askedAgain, &givenUp, &skipped, &late),
            7)
      << line;
  std::cout << "child: " << line << ", key frame requests " << stage.publisher->keyframeRequests() - requestsAtStart
            << "\n";
  EXPECT_GT(askedAgain, 0u) << line;
  EXPECT_GT(givenUp, 0u) << line;
  EXPECT_GT(stage.publisher->keyframeRequests(), requestsAtStart) << "no key frame asked for after give-ups";
}

TEST(SubscriberGatewayLoss, DropShareMakesNacksGiveUpsAndKeyframeRequests) {
  brevanta::testing::TempDir dir;
  brevanta::testing::ChildProcess child;
  std::string error;
  ASSERT_TRUE(child.start({std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                           "--gtest_filter=SubscriberGatewayChild.DISABLED_UnderTheDropShare"},
                          dir.path() / "child.log", {{"BREVANTA_LINK_DROP_PCT", "20"}}, &error))
      << error;
  ASSERT_TRUE(waitUntil([&] { return !child.running(); }, 60s)) << child.log();
  const std::string log = child.log();
  EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
}

}  // namespace
}  // namespace brevanta::janus
