// The test studio's host with a real guest link in a real gateway's room: what it prints, what its
// commands reach, and the marks and sound it sends.
#include "tools/studio/studio_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "janus/gateway_test_support.h"
#include "link/bv_guest_link.h"
#include "platform/frame_marks.h"
#include "platform/test_pattern.h"
#include "tests/fixtures/janus_gateway.h"

namespace brevanta::studio {
namespace {

using janus::testing::waitUntil;
using namespace std::chrono_literals;

TEST(StudioHostTest, ServesAGuestAndTakesCommands) {
  ::brevanta::testing::JanusGateway gateway;
  std::string error;
  ASSERT_TRUE(gateway.start(&error)) << error;
  const auto room = BVLinkRoom::roomFromJSON(
      {{"janus_ws", gateway.wsUrl()}, {"janus_token", ""}, {"room", "1234"}, {"pin", "4321"}, {"ice_servers", nlohmann::json::array()}});

  // Guards `printed`, which the host's threads fill through the print hook. Both are declared
  // before `host`, so they outlive it if the test returns early.
  std::mutex m;
  std::vector<std::string> printed;
  auto sawLine = [&](const std::string& part) {
    std::lock_guard lock(m);
    for (const auto& line : printed) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  };
  StudioHostOptions options;
  options.width = 640;
  options.height = 360;
  options.print = [&](const std::string& line) {
    std::lock_guard lock(m);
    printed.push_back(line);
  };
  StudioHost host(room, options);
  host.start();
  EXPECT_TRUE(waitUntil([&] { return sawLine("host: state 1"); }, 10s));

  std::atomic<int> markedPrograms{0};
  std::atomic<float> loudest{0};
  std::atomic<int> monitorWishes{0};
  auto guest = BVGuestLink::initWithRoom(room, "Ada", "tag");
  guest->onProgramPicture.set([&](PixelBufferRef picture, uint32_t) {
    if (readFrameMark(*picture)) ++markedPrograms;
  });
  guest->onReturnAudio.set([&](const float* samples, int32_t frames) {
    // Twice the frame count, as the samples are interleaved stereo.
    for (int32_t i = 0; i < frames * 2; ++i) loudest = std::max(loudest.load(), std::fabs(samples[i]));
  });
  guest->onHostMonitor.set([&](int32_t mic, int32_t spk) {
    // Counts just the pair that "monitor all 0 1" sends below, so another wish does not satisfy
    // the wait.
    if (mic == 0 && spk == 1) ++monitorWishes;
  });
  std::atomic<bool> live{false};
  guest->onState.set([&](BVLinkState state) {
    if (state == BVLinkStateLive) live = true;
  });
  guest->start();
  // Pictures from the moment the guest is live, as the session controller hands them over.
  ASSERT_TRUE(waitUntil([&] { return live.load(); }, 10s));
  std::atomic<bool> sending{true};
  // From here the checks are EXPECT, not ASSERT: an early return would destroy a joinable thread,
  // which ends the process.
  std::thread camera([&] {
    for (uint32_t i = 0; sending; ++i) {
      auto picture = PixelBuffer::create(PixelFormat::NV12, 640, 360);
      drawTestPattern(*picture, static_cast<int>(i));
      // Host and guest run in one process and read the same clock, so the host's subtraction gives
      // a true delay.
      burnFrameMark(*picture, {static_cast<uint64_t>(Clock::system().nowNanos()), i});
      guest->submitVideo(picture, MediaTime::seconds(i / 30.0));
      std::this_thread::sleep_for(33ms);
    }
  });

  EXPECT_TRUE(waitUntil([&] { return sawLine("\"Ada\" tag \"tag\""); }, 10s));
  // Read once the roster shows the guest. The host files latency samples under this same id.
  const std::string id = guest->publisherId();
  EXPECT_TRUE(waitUntil([&] { return markedPrograms > 5; }, 10s));
  // The return mix can reach at most about 0.61, so passing 0.1 shows that syllables, not silence,
  // arrived.
  EXPECT_TRUE(waitUntil([&] { return loudest > 0.1f; }, 5s));
  EXPECT_EQ(host.command("monitor all 0 1"), "monitor sent to 1 guest(s)");
  EXPECT_TRUE(waitUntil([&] { return monitorWishes > 0; }, 5s));
  EXPECT_EQ(host.command("monitor nobody 0 1"), "no such guest: nobody");
  // "x" fails readInts, so the command falls through to the last branch, which echoes the line.
  EXPECT_EQ(host.command("monitor all x"), "not understood: monitor all x");
  // The printed lines are joined up only if the check fails, since gtest evaluates the streamed
  // part just then.
  EXPECT_TRUE(waitUntil([&] { return host.guestLatency(id).count > 5; }, 10s)) << [&] { std::lock_guard lock(m); std::string all; for (auto& l : printed) all += l + "\n"; return all; }();
  EXPECT_NE(host.command("latency").find("guest " + id + ": "), std::string::npos);

  // The camera thread ends before the guest stops, so no picture is submitted to a stopped link.
  sending = false;
  camera.join();
  guest->stop();
  EXPECT_TRUE(waitUntil([&] { return sawLine("host: roster, 0 guest(s)"); }, 5s));
  // Asked after the guest left (as the run script does), the figures are still there.
  EXPECT_NE(host.command("latency").find("guest " + id + " (left): "), std::string::npos) << host.command("latency");
  host.stop();
}

}  // namespace
}  // namespace brevanta::studio
