// The whole studio loop through a real gateway: a guest link and a host link in one room, with moving
// pictures and tones both ways, the displays carrying reports and wishes, and the ways a guest leaves.
#include "link/bv_host_link.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "janus/gateway_test_support.h"
#include "janus/log.h"
#include "link/bv_guest_link.h"
#include "link/link_log.h"
#include "platform/frame_marks.h"
#include "platform/test_pattern.h"
#include "tests/fixtures/janus_gateway.h"

namespace brevanta {
namespace {

using janus::Json;
using janus::testing::waitUntil;
using namespace std::chrono_literals;

// Runs `tick` every `period` on a thread of its own until destroyed.
class Ticker {
public:
  Ticker(std::chrono::milliseconds period, std::function<void(int)> tick)
      : thread_([this, period, tick = std::move(tick)] {
          auto next = std::chrono::steady_clock::now();
          for (int i = 0; !stop_; ++i) {
            tick(i);
            next += period;
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~Ticker() {
    stop_ = true;
    thread_.join();
  }

private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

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

  void startGuest(const std::string& name = "Ada") {
    guest = BVGuestLink::initWithRoom(description, name, "tag");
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

}  // namespace
}  // namespace brevanta
