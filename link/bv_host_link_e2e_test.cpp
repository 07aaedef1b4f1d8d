// The whole studio loop through a real gateway: a guest link and a host link in one room, with moving
// pictures and tones both ways, the displays carrying reports and wishes, and the ways a guest leaves.
#include "link/bv_host_link.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "janus/gateway_test_support.h"
#include "janus/json_text.h"
#include "janus/log.h"
#include "janus/web_socket_transport.h"
#include "link/bv_guest_link.h"
#include "link/link_log.h"
#include "platform/frame_marks.h"
#include "platform/test_pattern.h"
#include "tests/fixtures/janus_gateway.h"
#include "tests/fixtures/ticker.h"
#include "tests/fixtures/udp_loss.h"

namespace brevanta {
namespace {

using janus::Json;
using janus::testing::waitUntil;
using testing::Ticker;
using namespace std::chrono_literals;

std::vector<float> tone(double hz, int frames, int offset) {
  std::vector<float> samples(static_cast<size_t>(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    const float v = 0.3f * static_cast<float>(std::sin(2 * M_PI * hz * (offset + i) / 48'000.0));
    samples[2 * i] = samples[2 * i + 1] = v;
  }
  return samples;
}

float peak(const float* samples, int32_t count) {
  float p = 0;
  for (int32_t i = 0; i < count; ++i) p = std::max(p, std::fabs(samples[i]));
  return p;
}

PixelBufferRef markedPicture(PixelFormat format, int width, int height, uint32_t frame) {
  auto picture = PixelBuffer::create(format, width, height);
  drawTestPattern(*picture, static_cast<int>(frame));
  burnFrameMark(*picture, {static_cast<uint64_t>(Clock::system().nowNanos()), frame});
  return picture;
}

// A link's gateway connection with the test's hands on it. What goes out is read, and may be rewritten: the
// handles of the publisher and of each subscription (with the feed it receives), and the local UDP ports each
// handle's connection offers. What comes in may be held back, on the connection's own thread.
class Tap : public std::enable_shared_from_this<Tap> {
public:
  // Returns true when it changed the message.
  std::function<bool(Json& message)> rewrite;
  // Gets each incoming text and delivers it (or not, or later) on the connection's thread.
  std::function<void(const std::string& text, const std::function<void(const std::string&)>& deliver)> incoming;

  std::function<std::unique_ptr<janus::Transport>()> factory() {
    return [self = shared_from_this()] { return std::make_unique<Transport>(self); };
  }
  std::string publisherHandle() {
    std::lock_guard lock(m_);
    return publisherHandle_;
  }
  // Display texts the publisher sent after its join.
  std::vector<std::string> displaysSent() {
    std::lock_guard lock(m_);
    return displays_;
  }
  // The local ports of the newest subscription of `feed`.
  std::set<int> portsOf(const std::string& feed) {
    std::lock_guard lock(m_);
    for (auto it = subscriptions_.rbegin(); it != subscriptions_.rend(); ++it) {
      if (it->second == feed) return ports_[it->first];
    }
    return {};
  }

private:
  class Transport final : public janus::Transport {
  public:
    explicit Transport(std::shared_ptr<Tap> tap) : tap_(std::move(tap)) {}
    void open(const std::string& address, const std::string& subprotocol) override {
      inner_.onOpen = onOpen;
      inner_.onClose = onClose;
      inner_.onText = [tap = tap_, deliver = onText](const std::string& text) {
        if (tap->incoming) {
          tap->incoming(text, deliver);
        } else {
          deliver(text);
        }
      };
      inner_.open(address, subprotocol);
    }
    void send(const std::string& text) override { inner_.send(tap_->outgoing(text)); }
    void close() override { inner_.close(); }

  private:
    std::shared_ptr<Tap> tap_;
    janus::WebSocketTransport inner_;
  };

  std::string outgoing(const std::string& text) {
    auto message = janus::parseObject(text);
    if (!message) return text;
    const std::string handle = message->contains("handle_id") ? janus::jsonText((*message)["handle_id"]) : "";
    {
      std::lock_guard lock(m_);
      const Json body = message->value("body", Json::object());
      if (body.value("request", "") == "join" && body.value("ptype", "") == "publisher") publisherHandle_ = handle;
      if (body.value("request", "") == "configure" && body.contains("display")) {
        displays_.push_back(janus::textMember(body, "display", ""));
      }
      if (body.value("request", "") == "join" && body.value("ptype", "") == "subscriber") {
        subscriptions_.emplace_back(handle, janus::jsonText(body["streams"][0]["feed"]));
      }
      if (message->value("janus", "") == "trickle" && message->contains("candidate")) {
        // "candidate:<foundation> <component> udp <priority> <address> <port> typ ..."
        std::istringstream fields(textMemberOr((*message)["candidate"], "candidate"));
        std::string skip;
        int port = 0;
        for (int i = 0; i < 5; ++i) fields >> skip;
        if (fields >> port) ports_[handle].insert(port);
      }
    }
    if (rewrite && rewrite(*message)) return message->dump();
    return text;
  }
  static std::string textMemberOr(const Json& object, const char* key) {
    return object.is_object() ? janus::textMember(object, key, "") : std::string();
  }

  std::mutex m_;
  std::string publisherHandle_;
  std::vector<std::pair<std::string, std::string>> subscriptions_;  // handle, feed, in the order made
  std::map<std::string, std::set<int>> ports_;
  std::vector<std::string> displays_;
};

// Drops every UDP datagram arriving at the given local ports inside the test namespace while it lives.
class PortBlock {
public:
  explicit PortBlock(const std::set<int>& ports) : loss_(std::set<uint16_t>(ports.begin(), ports.end())) {
    ok = !ports.empty() && loss_.set(100);
  }
  void lift() { loss_.set(0); }
  bool ok = false;

private:
  testing::UdpLoss loss_;
};

// Link log lines as they come, with their time. The sink's own copy keeps them: a line being logged on another
// thread when the sink is replaced still finishes there.
class LogLines {
public:
  LogLines() {
    InstallLog();  // once per process; the sink below replaces it for this test
    janus::setLog([lines = lines_](const std::string& line) {
      std::lock_guard lock(lines->m);
      lines->lines.emplace_back(line, std::chrono::steady_clock::now());
    });
  }
  ~LogLines() { janus::setLog(nullptr); }
  // The first line beginning with `prefix` logged at or after `after`.
  std::optional<std::chrono::steady_clock::time_point> first(const std::string& prefix,
                                                             std::chrono::steady_clock::time_point after = {}) {
    std::lock_guard lock(lines_->m);
    for (const auto& [line, at] : lines_->lines) {
      if (at >= after && line.starts_with(prefix)) return at;
    }
    return std::nullopt;
  }

private:
  struct Lines {
    std::mutex m;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> lines;
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

double secondsSince(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// What the callbacks saw, read from the test's thread.
struct Seen {
  std::mutex m;
  std::vector<std::string> events;
  std::vector<BVLinkGuest> roster;
  int rosters = 0;
  std::atomic<int> hostPictures{0}, hostMarked{0}, guestPictures{0}, guestMarked{0};
  std::atomic<int> hostPictureWidth{0};
  std::atomic<float> hostSoundPeak{0}, guestSoundPeak{0};
  std::atomic<int> cameraEncoders{0};

  void add(const std::string& event) {
    std::lock_guard lock(m);
    events.push_back(event);
  }
  bool has(const std::string& event) {
    std::lock_guard lock(m);
    return std::find(events.begin(), events.end(), event) != events.end();
  }
  std::vector<BVLinkGuest> lastRoster() {
    std::lock_guard lock(m);
    return roster;
  }
  std::string dump() {
    std::lock_guard lock(m);
    std::string out;
    for (const auto& e : events) out += e + "\n";
    return out;
  }
};

class HostLinkLoopTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(gateway.start(&error)) << error;
    const Json created = gateway.roomRequest({{"request", "create"}, {"room", room}, {"secret", "adminpwd"},
                                              {"videocodec", "h265,h264"}, {"audiocodec", "opus"}});
    ASSERT_EQ(created.value("videoroom", ""), "created") << created.dump();
    description = BVLinkRoom::roomFromJSON(
        {{"janus_ws", gateway.wsUrl()}, {"janus_token", ""}, {"room", room}, {"ice_servers", Json::array()}});
    ASSERT_TRUE(description);
  }
  void TearDown() override {
    feeders.clear();
    if (guest) guest->stop();
    if (host) host->stop();
  }

  void startHost(BVHostLinkEnvironment environment = {}) {
    host = BVHostLink::initWithRoom(description, std::move(environment));
    host->onState.set([this](BVLinkState s) { seen.add("host state " + std::to_string(s)); });
    host->onRoster.set([this](const std::vector<BVLinkGuest>& roster) {
      for (const BVLinkGuest& g : roster) {
        if (!g.media.empty()) seen.add("roster media " + g.media);
      }
      std::lock_guard lock(seen.m);
      seen.roster = roster;
      ++seen.rosters;
    });
    host->onGuestLive.set([this](const std::string& id, bool live) {
      seen.add("live " + id + (live ? " yes" : " no"));
    });
    host->onGuestPicture.set([this](const std::string&, PixelBufferRef picture) {
      ++seen.hostPictures;
      seen.hostPictureWidth = picture->width();
      if (readFrameMark(*picture)) ++seen.hostMarked;
    });
    host->onGuestAudio.set([this](const std::string&, const float* samples, int32_t frames) {
      seen.hostSoundPeak = std::max(seen.hostSoundPeak.load(), peak(samples, frames * 2));
    });
    host->start();
    ASSERT_TRUE(waitUntil([&] { return seen.has("host state 1"); }, 10s)) << seen.dump() << gateway.log();
  }

  void startGuest(const std::string& name = "Ada", BVGuestLinkEnvironment environment = {}) {
    guest = BVGuestLink::initWithRoom(description, name, "tag", std::move(environment));
    guest->setCameraFormats("1280x720@30");
    guest->onState.set([this](BVLinkState s) { seen.add("guest state " + std::to_string(s)); });
    guest->onHostMonitor.set([this](int32_t mic, int32_t spk) {
      seen.add("guest monitor " + std::to_string(mic) + "," + std::to_string(spk));
    });
    guest->onProgramPicture.set([this](PixelBufferRef picture, uint32_t) {
      ++seen.guestPictures;
      if (readFrameMark(*picture)) ++seen.guestMarked;
      guest->noteProgramFrame();
    });
    guest->onReturnAudio.set([this](const float* samples, int32_t frames) {
      seen.guestSoundPeak = std::max(seen.guestSoundPeak.load(), peak(samples, frames * 2));
    });
    guest->start();
    ASSERT_TRUE(waitUntil([&] { return seen.has("guest state 1"); }, 10s)) << seen.dump();
    ASSERT_TRUE(waitUntil([&] { return !host->roster().empty(); }, 10s)) << seen.dump();
    guestId = guest->publisherId();
  }

  // Program pictures and every guest's return mix from the host; camera and microphone from the guest.
  void startMedia() {
    feeders.push_back(std::make_unique<Ticker>(33ms, [this](int i) {
      host->submitProgram(markedPicture(PixelFormat::I420, 640, 360, static_cast<uint32_t>(i)),
                          MediaTime::seconds(i / 30.0));
      if (guest) guest->submitVideo(markedPicture(PixelFormat::NV12, 1280, 720, static_cast<uint32_t>(i)),
                                    MediaTime::seconds(i / 30.0));
    }));
    feeders.push_back(std::make_unique<Ticker>(20ms, [this](int i) {
      const std::vector<float> block = tone(440, 960, i * 960);
      for (const BVLinkGuest& g : host->roster()) host->submitReturnAudio(block.data(), 960, g.identifier);
      if (guest) guest->submitAudio(block.data(), 960);
    }));
  }

  // Blocks the UDP ports of the newest subscription of `feed` seen on `tap` until the link logs `failureLine`,
  // then lifts the block, waits for `renewedLine` and for 10 new `pictures` after it. Watches the whole time
  // that both links stay live and the host's roster keeps the guest.
  struct CutOff {
    double toFailure = -1;   // seconds from the block to the failure
    double toRenewal = -1;   // seconds from the failure to the new subscription
    double toPictures = -1;  // seconds from the failure to the 10th picture of the new subscription
    bool guestLive = true, hostLive = true, listed = true;
  };
  CutOff cutOff(Tap& tap, const std::string& feed, const std::string& failureLine, const std::string& renewedLine,
                LogLines& log, std::atomic<int>& pictures) {
    CutOff out;
    const auto watch = [&] {
      out.guestLive = out.guestLive && guest->state() == BVLinkStateLive;
      out.hostLive = out.hostLive && host->state() == BVLinkStateLive;
      const auto roster = host->roster();
      out.listed = out.listed && std::any_of(roster.begin(), roster.end(),
                                             [&](const BVLinkGuest& g) { return g.identifier == guestId; });
    };
    const auto until = [&](const std::function<bool()>& done, double seconds) {
      const auto start = std::chrono::steady_clock::now();
      while (!done() && secondsSince(start) < seconds) {
        watch();
        std::this_thread::sleep_for(20ms);
      }
      watch();
      return done();
    };
    PortBlock block(tap.portsOf(feed));
    EXPECT_TRUE(block.ok) << "nft and the subscription's ports are needed";
    if (!block.ok) return out;
    const auto blocked = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> failed, renewed;
    if (!until([&] { return (failed = log.first(failureLine, blocked)).has_value(); }, 60)) return out;
    out.toFailure = std::chrono::duration<double>(*failed - blocked).count();
    block.lift();
    if (!until([&] { return (renewed = log.first(renewedLine, *failed)).has_value(); }, 20)) return out;
    out.toRenewal = std::chrono::duration<double>(*renewed - *failed).count();
    const int before = pictures;
    if (until([&] { return pictures >= before + 10; }, 20)) out.toPictures = secondsSince(*failed);
    return out;
  }

  std::vector<std::string> displaysInRoom() {
    std::vector<std::string> displays;
    const Json list = gateway.roomRequest({{"request", "listparticipants"}, {"room", room}});
    for (const Json& p : list.value("participants", Json::array())) displays.push_back(p.value("display", ""));
    return displays;
  }
  size_t returnFeedsInRoom() {
    size_t count = 0;
    for (const std::string& d : displaysInRoom()) count += d.starts_with("__ret__") ? 1 : 0;
    return count;
  }

  testing::JanusGateway gateway;
  const std::string room = "hostlink";
  std::shared_ptr<BVLinkRoom> description;
  Seen seen;
  std::shared_ptr<BVHostLink> host;
  std::shared_ptr<BVGuestLink> guest;
  std::string guestId;
  std::vector<std::unique_ptr<Ticker>> feeders;
};

TEST_F(HostLinkLoopTest, GuestAndHostExchangeMediaReportsAndWishes) {
  InstallLog();  // once per process; the sink below replaces it for this test
  janus::setLog([this](const std::string& line) {
    if (line.starts_with("guest camera encoder:")) ++seen.cameraEncoders;
  });
  // A common request of 960 px: the guest's first quality wish carries it, and its camera follows.
  std::atomic<bool> mainLockFreeWhileSending{true};
  std::atomic<int> returnPackets{0};
  BVHostLinkEnvironment environment;
  environment.onReturnPacket = [this, &mainLockFreeWhileSending, &returnPackets](const std::string&, uint32_t) {
    // Another thread must get through the link's main lock while a return packet is being sent.
    if (returnPackets++ % 50 == 0) {
      auto other = std::async(std::launch::async, [this] { return host->roster().size(); });
      if (other.wait_for(2s) != std::future_status::ready) mainLockFreeWhileSending = false;
    }
  };
  startHost(environment);
  host->requestCameraEdge(960, 30, 0, 0);
  startGuest();
  startMedia();

  // The guest's camera and microphone reach the host, decodable, in the size the host wished for.
  EXPECT_TRUE(waitUntil([&] { return seen.hostMarked > 10; }, 10s)) << seen.hostPictures << "\n" << seen.dump();
  EXPECT_TRUE(seen.has("live " + guestId + " yes"));
  EXPECT_TRUE(waitUntil([&] { return seen.hostPictureWidth == 960; }, 5s)) << seen.hostPictureWidth;
  // A new quality edge from the studio changes the guest's picture size.
  host->setQualityWish(guestId, 640, 800);
  EXPECT_EQ(host->returnWishes(guestId)->quality, (QualityWish{640, 0, 800, 2}));
  EXPECT_TRUE(waitUntil([&] { return seen.hostPictureWidth == 640; }, 5s)) << seen.hostPictureWidth;
  EXPECT_TRUE(waitUntil([&] { return seen.hostSoundPeak > 0.1f; }, 5s)) << seen.hostSoundPeak;
  // The program and the return mix reach the guest.
  EXPECT_TRUE(waitUntil([&] { return seen.guestMarked > 10; }, 10s)) << seen.guestPictures;
  EXPECT_TRUE(waitUntil([&] { return seen.guestSoundPeak > 0.1f; }, 5s)) << seen.guestSoundPeak;
  EXPECT_TRUE(mainLockFreeWhileSending);
  EXPECT_GT(returnPackets, 0);

  // Guest display -> host roster.
  guest->reportMonitorMicrophone(1, 0);
  EXPECT_TRUE(waitUntil(
      [&] {
        const auto r = seen.lastRoster();
        return r.size() == 1 && r[0].monitorMicrophone == 1 && r[0].monitorSpeakers == 0 && r[0].name == "Ada";
      },
      5s));
  // Host wishes -> guest: the monitor wish mutes.
  host->setMonitorMicrophone(0, 0, guestId);
  EXPECT_TRUE(waitUntil([&] { return seen.has("guest monitor 0,0"); }, 5s)) << seen.dump();

  // An encoder wish that changes the rate-control mode makes the guest build a new camera encoder.
  ASSERT_TRUE(waitUntil([&] { return seen.cameraEncoders > 0; }, 5s));
  const int encoders = seen.cameraEncoders;
  host->requestCameraEncoderForGuest(guestId, 900, 2, 1, 0, 0, 0);
  EXPECT_TRUE(waitUntil([&] { return seen.cameraEncoders > encoders; }, 5s));
  const int marked = seen.hostMarked;
  EXPECT_TRUE(waitUntil([&] { return seen.hostMarked > marked + 10; }, 5s));

  // The guest's network report reaches the host through its display.
  std::atomic<int> reports{0};
  host->onGuestNetwork.set([&](const std::string& id, const BVLinkNetwork& n) {
    if (id == guestId && n.uploadBytes > 0) ++reports;
  });
  EXPECT_TRUE(waitUntil([&] { return reports > 0; }, 6s));
  host->onGuestNetwork.clear();
  janus::setLog(nullptr);
}

TEST_F(HostLinkLoopTest, LeavingAndKickedGuestsLeaveTheRosterAndTheirReturnFeedsGo) {
  startHost();
  startGuest();
  EXPECT_TRUE(waitUntil([&] { return returnFeedsInRoom() == 1; }, 5s));

  guest->stop();
  EXPECT_TRUE(waitUntil([&] { return host->roster().empty(); }, 5s)) << seen.dump();
  EXPECT_TRUE(waitUntil([&] { return seen.has("live " + guestId + " no"); }, 5s)) << seen.dump();
  EXPECT_TRUE(waitUntil([&] { return returnFeedsInRoom() == 0; }, 5s));

  guest.reset();
  startGuest("Bob");
  EXPECT_TRUE(waitUntil([&] { return returnFeedsInRoom() == 1; }, 5s));
  const Json kicked =
      gateway.roomRequest({{"request", "kick"}, {"room", room}, {"secret", "adminpwd"}, {"id", guestId}});
  ASSERT_EQ(kicked.value("videoroom", ""), "success") << kicked.dump();
  EXPECT_TRUE(waitUntil([&] { return seen.has("guest state 3"); }, 5s)) << seen.dump();
  EXPECT_TRUE(waitUntil([&] { return host->roster().empty(); }, 5s)) << seen.dump();
  EXPECT_TRUE(waitUntil([&] { return returnFeedsInRoom() == 0; }, 5s));
  EXPECT_TRUE(seen.has("host state 1"));
  EXPECT_FALSE(seen.has("host state 2"));
}

TEST_F(HostLinkLoopTest, ADestroyedRoomClosesTheGuestAndLosesTheHost) {
  startHost();
  startGuest();
  const Json destroyed = gateway.roomRequest({{"request", "destroy"}, {"room", room}, {"secret", "adminpwd"}});
  ASSERT_EQ(destroyed.value("videoroom", ""), "destroyed") << destroyed.dump();
  EXPECT_TRUE(waitUntil([&] { return seen.has("guest state 4"); }, 5s)) << seen.dump();
  EXPECT_TRUE(waitUntil([&] { return seen.has("host state 2"); }, 10s)) << seen.dump();
}

TEST_F(HostLinkLoopTest, MediaAttachedWhileStoppingOrReplacedLeaveNoReturnFeed) {
  // A second discovery of the same guest while the first is being attached: the record that loses its
  // place in the roster has its return feed stopped.
  std::atomic<int> attaches{0};
  BVHostLinkEnvironment environment;
  environment.afterAttach = [this, &attaches](const std::string& id) {
    if (attaches++ == 0) host->sawFeeds({{id, "Ada", "opus", "h265"}});
  };
  startHost(environment);
  startGuest();
  EXPECT_EQ(attaches, 2);
  EXPECT_TRUE(waitUntil([&] { return returnFeedsInRoom() == 1; }, 5s));
  std::this_thread::sleep_for(500ms);  // a zombie would have joined by now
  EXPECT_EQ(returnFeedsInRoom(), 1u);
  guest->stop();
  guest.reset();
  host->stop();
  host.reset();
  EXPECT_TRUE(waitUntil([&] { return returnFeedsInRoom() == 0; }, 5s));

  // The link stops while a guest is being attached: nothing of that guest stays in the room.
  std::promise<void> stopped;
  BVHostLinkEnvironment stopping;
  stopping.afterAttach = [this, &stopped](const std::string&) {
    host->stop();
    stopped.set_value();
  };
  startHost(stopping);
  auto late = BVGuestLink::initWithRoom(description, "Cid", "tag");
  late->start();
  ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(waitUntil([&] { return returnFeedsInRoom() == 0; }, 5s));
  late->stop();
}

TEST_F(HostLinkLoopTest, AProgramSubscriptionCutOffIsRenewedWhileTheGuestStaysOn) {
  LogLines log;
  startHost();
  auto tap = std::make_shared<Tap>();
  BVGuestLinkEnvironment environment;
  environment.makeTransport = tap->factory();
  startGuest("Ada", environment);
  startMedia();
  ASSERT_TRUE(waitUntil([&] { return seen.guestPictures > 30; }, 15s)) << seen.guestPictures;
  const std::string program = host->programPublisherId();
  const std::string line = "guest program subscription of feed " + program;
  const CutOff cut = cutOff(*tap, program, line + " failed", line + " renewed", log, seen.guestPictures);
  std::printf("program subscription cut off: failed %.1f s after the block, renewed %.1f s and pictures again "
              "%.1f s after the failure\n",
              cut.toFailure, cut.toRenewal, cut.toPictures);
  ASSERT_GT(cut.toFailure, 0) << "the cut-off subscription never failed";
  EXPECT_GT(cut.toPictures, 0) << "no program pictures after the failure";
  EXPECT_LT(cut.toPictures, 10.0);
  EXPECT_TRUE(cut.guestLive);
  EXPECT_TRUE(cut.hostLive);
  EXPECT_TRUE(cut.listed) << "the host's roster lost the guest";
  EXPECT_EQ(guest->subscribedFeeds().size(), 2u);  // the program and the return feed, once each
}

TEST_F(HostLinkLoopTest, TheHostsSubscriptionOfAGuestCutOffIsRenewed) {
  LogLines log;
  auto tap = std::make_shared<Tap>();
  BVHostLinkEnvironment environment;
  environment.makeTransport = tap->factory();
  startHost(environment);
  startGuest();
  startMedia();
  ASSERT_TRUE(waitUntil([&] { return seen.hostPictures > 30; }, 15s)) << seen.hostPictures;
  const std::string line = "guest " + guestId + ": camera subscription ";
  const CutOff cut = cutOff(*tap, guestId, line + "failed", line + "renewed", log, seen.hostPictures);
  std::printf("host's subscription of the guest cut off: failed %.1f s after the block, renewed %.1f s and pictures "
              "again %.1f s after the failure\n",
              cut.toFailure, cut.toRenewal, cut.toPictures);
  ASSERT_GT(cut.toFailure, 0) << "the cut-off subscription never failed";
  EXPECT_GT(cut.toPictures, 0) << "no guest pictures after the failure";
  EXPECT_LT(cut.toPictures, 10.0);
  EXPECT_TRUE(cut.guestLive);
  EXPECT_TRUE(cut.hostLive);
  EXPECT_TRUE(cut.listed) << "the host's roster lost the guest";
  // The roster said what happened while it was being mended, and is clear again.
  EXPECT_TRUE(seen.has("roster media camera subscription renewed (attempt 1): connection ended")) << seen.dump();
  EXPECT_TRUE(seen.has("live " + guestId + " no"));
  EXPECT_TRUE(waitUntil([&] { return seen.lastRoster().size() == 1 && seen.lastRoster()[0].media.empty(); }, 5s));
}

TEST_F(HostLinkLoopTest, AReturnSubscriptionRefusedOnceIsMadeAgainAndHeard) {
  LogLines log;
  startHost();
  // The guest's first subscription of anything but the program asks the gateway for a feed it does not have.
  auto tap = std::make_shared<Tap>();
  auto refused = std::make_shared<std::atomic<bool>>(false);
  tap->rewrite = [refused, program = host->programPublisherId()](Json& message) {
    if (*refused || !message.contains("body")) return false;
    Json& body = message["body"];
    if (body.value("request", "") != "join" || body.value("ptype", "") != "subscriber") return false;
    if (janus::jsonText(body["streams"][0]["feed"]) == program) return false;
    body["streams"][0]["feed"] = "no-such-feed";
    *refused = true;
    return true;
  };
  BVGuestLinkEnvironment environment;
  environment.makeTransport = tap->factory();
  startGuest("Ada", environment);
  startMedia();
  std::optional<std::chrono::steady_clock::time_point> failed;
  ASSERT_TRUE(waitUntil([&] { return (failed = log.first("guest return subscription of feed")).has_value(); }, 10s));
  EXPECT_TRUE(*refused);
  EXPECT_TRUE(waitUntil([&] { return seen.guestSoundPeak > 0.2f; }, 10s)) << seen.guestSoundPeak;
  const double heard = secondsSince(*failed);
  std::printf("return subscription refused once: the return mix heard %.1f s after the refusal\n", heard);
  EXPECT_LT(heard, 10.0);
  EXPECT_TRUE(log.first("guest return subscription of feed " + host->returnPublisherId(guestId) + " renewed"));
}

TEST_F(HostLinkLoopTest, AKickWhoseHangUpArrivesFirstEndsAsKicked) {
  startHost();
  // The kick event is held back until 100 ms after the gateway hung the guest's send connection up.
  struct Held {
    std::optional<std::string> kick;
    std::optional<std::chrono::steady_clock::time_point> hungUpAt;
  };
  auto tap = std::make_shared<Tap>();
  auto held = std::make_shared<Held>();  // used on the connection's thread only
  std::weak_ptr<Tap> weakTap = tap;
  tap->incoming = [held, weakTap](const std::string& text, const std::function<void(const std::string&)>& deliver) {
    const auto self = weakTap.lock();
    const auto message = janus::parseObject(text);
    const bool ours = self && message && janus::jsonText(message->value("sender", Json())) == self->publisherHandle();
    const Json* data = ours ? janus::pluginData(*message) : nullptr;
    if (data && janus::textMember(*data, "reason", "") == "kicked") {
      if (!held->hungUpAt) {
        held->kick = text;
        return;
      }
      std::this_thread::sleep_until(*held->hungUpAt + 100ms);
    }
    deliver(text);
    if (ours && message->value("janus", "") == "hangup" && !held->hungUpAt) {
      held->hungUpAt = std::chrono::steady_clock::now();
      if (held->kick) {
        std::this_thread::sleep_for(100ms);
        deliver(*held->kick);
      }
    }
  };
  BVGuestLinkEnvironment environment;
  environment.makeTransport = tap->factory();
  startGuest("Ada", environment);
  startMedia();
  const Json kicked =
      gateway.roomRequest({{"request", "kick"}, {"room", room}, {"secret", "adminpwd"}, {"id", guestId}});
  ASSERT_EQ(kicked.value("videoroom", ""), "success") << kicked.dump();
  EXPECT_TRUE(waitUntil([&] { return seen.has("guest state 3"); }, 5s)) << seen.dump();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(seen.has("guest state 2")) << seen.dump();
  EXPECT_EQ(guest->state(), BVLinkStateKicked);
}

TEST_F(HostLinkLoopTest, TheNetworkMetersDisplayGoesThroughTheLinksOwnSender) {
  startHost();
  auto tap = std::make_shared<Tap>();
  BVGuestLinkEnvironment environment;
  environment.makeTransport = tap->factory();
  startGuest("Ada", environment);
  // A measurement puts a new display out. The sender that every display goes through, newest first, then
  // knows it went out: a rebuild that changes nothing sends nothing more.
  const size_t before = tap->displaysSent().size();
  ASSERT_TRUE(waitUntil([&] { return tap->displaysSent().size() > before; }, 5s));
  const size_t measured = tap->displaysSent().size();
  guest->setCameraFormats("1280x720@30");  // as it was
  std::this_thread::sleep_for(300ms);
  const auto sent = tap->displaysSent();
  EXPECT_EQ(sent.size(), measured) << "the measured display went out twice";
  EXPECT_EQ(sent.back(), guest->display());
}

}  // namespace
}  // namespace brevanta
