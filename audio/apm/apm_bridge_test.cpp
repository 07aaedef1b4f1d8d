/*
 * Drives the echo-cancelling bridge through its C functions with generated noise and checks what
 * comes back sample by sample. The tests cover null handles, the fixed hand-back delay, the bypass
 * while the far end is silent, the statistics, non-finite input and the locking during a reset.
 * The helpers rely on capture working in place, so they pass copies and compare them with the
 * untouched input.
 */
#include "audio/apm/apm_bridge.h"
#include "audio/apm/apm_bridge_testing.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace brevanta {
namespace {

constexpr int kFrame = 480;
constexpr int kLatency = 479;

using Bridge = std::unique_ptr<ApmBridge, decltype(&bvapm_destroy)>;

Bridge makeBridge() {
  Bridge bridge(bvapm_create(), &bvapm_destroy);
  // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and this
  // function returns one.
  EXPECT_NE(bridge.get(), nullptr) << "the module could not be made";
  return bridge;
}

// Deterministic white-ish noise of the given amplitude.
std::vector<float> noise(size_t n, float amplitude, uint32_t seed) {
  std::vector<float> x(n);
  for (float& v : x) {
    seed = seed * 1664525u + 1013904223u;
    // The top 24 bits, 0 to 16777215, fit a float exactly; divided by 2^23 and shifted by 1 they
    // span -1 up to just under 1.
    v = amplitude * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
  }
  return x;
}

// Runs x through the capture side in chunks of `chunk`, returning what came back.
std::vector<float> captureAll(ApmBridge* bridge, const std::vector<float>& x, size_t chunk) {
  std::vector<float> out = x;
  for (size_t at = 0; at < out.size(); at += chunk) {
    size_t n = std::min(chunk, out.size() - at);
    bvapm_capture(bridge, out.data() + at, static_cast<int32_t>(n));
  }
  return out;
}

bool sameFrame(const std::vector<float>& in, const std::vector<float>& out, int frame) {
  for (int i = frame * kFrame; i < (frame + 1) * kFrame; ++i) {
    // Exact equality is meant: a bypassed frame is copied, not computed. Frame 0 of the input is
    // looked for at out[479], so the caller must leave 479 samples after the frame.
    if (out[i + kLatency] != in[i]) return false;
  }
  return true;
}

TEST(ApmBridge, NullHandleIsIgnoredEverywhere) {
  float x[kFrame] = {0.25f};
  bvapm_destroy(nullptr);
  bvapm_reset(nullptr);
  bvapm_render(nullptr, x, kFrame);
  bvapm_capture(nullptr, x, kFrame);
  EXPECT_EQ(x[0], 0.25f);
  EXPECT_EQ(bvapm_erle(nullptr), 0.0f);
  EXPECT_EQ(bvapm_delay_ms(nullptr), -1);
}

// With a silent far end the module processes the first 100 frames and every later frame passes unchanged,
// which shows the hand-back latency sample for sample, whatever the chunk size.
TEST(ApmBridge, MicrophoneComesBack479SamplesLateAndSilentFarEndBypassesFrom101) {
  for (size_t chunk : {size_t{1}, size_t{100}, size_t{441}, size_t{480}, size_t{5000}}) {
    SCOPED_TRACE(chunk);
    Bridge bridge = makeBridge();
    std::vector<float> in = noise(150 * kFrame, 0.1f, 7);
    std::vector<float> out = captureAll(bridge.get(), in, chunk);
    // These are the zeros the bridge queues at creation. With one-sample chunks they serve the
    // first 479 calls, and call 480 completes the first frame.
    for (int i = 0; i < kLatency; ++i) ASSERT_EQ(out[i], 0.0f) << i;
    EXPECT_FALSE(sameFrame(in, out, 99)) << "frame 100 should have been processed";
    // Frames count from 0 here, so index 100 is the 101st. Of 150 frames the last one checked is
    // index 148, as only the first sample of index 149 has come back by the end.
    for (int frame = 100; (frame + 1) * kFrame + kLatency <= static_cast<int>(out.size()); ++frame) {
      ASSERT_TRUE(sameFrame(in, out, frame)) << "frame " << frame + 1;
    }
  }
}

TEST(ApmBridge, AudibleRenderChunkEndsTheBypassAtTheNextFrame) {
  Bridge bridge = makeBridge();
  std::vector<float> in = noise(120 * kFrame, 0.1f, 3);
  std::vector<float> out = captureAll(bridge.get(), in, kFrame);
  ASSERT_TRUE(sameFrame(in, out, 110));

  std::vector<float> far(kFrame, 0.0f);
  // One sample exactly at the silence threshold: the bridge compares with a strict less-than, so
  // this is audible, and the minus sign shows that the magnitude counts.
  far[17] = -1e-5f;
  bvapm_render(bridge.get(), far.data(), kFrame);
  std::vector<float> next = noise(3 * kFrame, 0.1f, 4);
  std::vector<float> nextOut = captureAll(bridge.get(), next, kFrame);
  // The hand-back is one frame less one sample late: frame k of `next` starts at kFrame * k + 479.
  bool unchanged = true;
  // The first 479 samples of nextOut are the tail of the earlier capture and are skipped.
  for (int i = 0; i < kFrame; ++i) unchanged &= nextOut[i + kLatency] == next[i];
  EXPECT_FALSE(unchanged);
}

TEST(ApmBridge, StatisticsAreNeutralUntil200FramesAndAgainAfterReset) {
  Bridge bridge = makeBridge();
  std::vector<float> far = noise(kFrame, 0.2f, 11);
  std::vector<float> mic(kFrame);
  for (int frame = 1; frame <= 250; ++frame) {
    bvapm_render(bridge.get(), far.data(), kFrame);
    // Filled anew each round, because the capture call overwrites mic with its output. The far end
    // stays audible, so the bypass does not start.
    for (int i = 0; i < kFrame; ++i) mic[i] = 0.5f * far[i];
    bvapm_capture(bridge.get(), mic.data(), kFrame);
    if (frame < 200) {
      ASSERT_EQ(bvapm_erle(bridge.get()), 0.0f) << frame;
      ASSERT_EQ(bvapm_delay_ms(bridge.get()), -1) << frame;
    }
  }
  // Printed, not asserted: from frame 200 on the values are the module's own estimates.
  std::printf("after 250 frames: module ERLE %.1f dB, delay %d ms\n", bvapm_erle(bridge.get()),
              bvapm_delay_ms(bridge.get()));
  bvapm_reset(bridge.get());
  EXPECT_EQ(bvapm_erle(bridge.get()), 0.0f);
  EXPECT_EQ(bvapm_delay_ms(bridge.get()), -1);
}

// A NaN or infinity in either stream used to poison the module: every later output was non-finite.
TEST(ApmBridge, NonFiniteSamplesInEitherStreamLeaveTheOutputFinite) {
  const float kinds[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
  for (bool inRender : {true, false}) {
    for (float bad : kinds) {
      SCOPED_TRACE(testing::Message() << (inRender ? "render " : "capture ") << bad);
      Bridge bridge = makeBridge();
      std::vector<float> far = noise(200 * kFrame, 0.2f, 5);
      std::vector<float> mic(kFrame);
      size_t nonFinite = 0;
      for (int frame = 0; frame < 200; ++frame) {
        float* f = far.data() + frame * kFrame;
        for (int i = 0; i < kFrame; ++i) mic[i] = 0.3f * f[i];
        // One bad sample in each of frames 50 to 52, at positions 50 to 52. The microphone was
        // already derived from f above, so a bad render sample does not reach it too.
        if (frame >= 50 && frame < 53) (inRender ? f : mic.data())[frame] = bad;
        bvapm_render(bridge.get(), f, kFrame);
        bvapm_capture(bridge.get(), mic.data(), kFrame);
        for (float v : mic) nonFinite += std::isfinite(v) ? 0 : 1;
      }
      EXPECT_EQ(nonFinite, 0u);
    }
  }
}

// The render mutex belongs to the real-time thread: while a reset builds its new module, a render (and a
// capture) call must still go through.
TEST(ApmBridge, ResetBuildsTheNewModuleWithoutHoldingEitherMutex) {
  Bridge bridge = makeBridge();
  ApmBridge* b = bridge.get();
  std::vector<float> x = noise(kFrame, 0.1f, 9);
  int builds = 0;
  bool renderPassed = true;
  bool capturePassed = true;
  std::vector<std::future<void>> calls;
  // Installed after makeBridge(), so the build at creation is not counted. The hook runs on this
  // thread inside bvapm_reset(), while the two calls run on threads of their own.
  apmTestingOnModuleBuild([&] {
    ++builds;
    auto passes = [&](std::future<void> call) {
      bool ready = call.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
      // The future is kept even after a timeout: destroying one from std::async waits for its
      // task, which would hang here if the reset held the mutex that the task needs.
      calls.push_back(std::move(call));
      return ready;
    };
    renderPassed &= passes(std::async(std::launch::async, [&] { bvapm_render(b, x.data(), kFrame); }));
    // Capture writes into its buffer, so it gets its own copy of x, which the render call may
    // still be reading.
    capturePassed &= passes(std::async(std::launch::async, [&, mic = x]() mutable {
      bvapm_capture(b, mic.data(), kFrame);
    }));
  });
  bvapm_reset(b);
  // The hook refers to locals of this test and must be gone before they are.
  apmTestingOnModuleBuild({});
  // With the reset over, a call that was blocked can finish, and it must do so while the bridge
  // and x still exist.
  for (auto& call : calls) call.get();
  EXPECT_EQ(builds, 1);
  EXPECT_TRUE(renderPassed);
  EXPECT_TRUE(capturePassed);
}

}  // namespace
}  // namespace brevanta
