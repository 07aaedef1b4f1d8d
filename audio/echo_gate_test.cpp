#include "audio/echo_gate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace brevanta {
namespace {

// Drives a gate chunk by chunk: a far end of the given RMS, and a processed microphone holding a
// residual echo 30 dB below the far end plus, while the guest talks, near-end speech.
struct GateRig {
  explicit GateRig(int64_t chunk = 480) : n(chunk), mic(static_cast<size_t>(chunk)) {}

  // Returns the chunk as it left the gate.
  const std::vector<float>& step(float refRms, float talkRms = 0.0f) {
    const float p = refRms * refRms;
    gate.feedReference(n, p);  // a silent far end still delivers (zero) chunks
    std::normal_distribution<float> residual(0.0f, refRms * 0.0316f), talk(0.0f, talkRms);
    for (float& s : mic) s = (refRms > 0.0f ? residual(rng) : 0.0f) + (talkRms > 0.0f ? talk(rng) : 0.0f);
    in = mic;
    gate.process(mic.data(), n);
    return mic;
  }

  int64_t n;
  EchoGate gate;
  std::mt19937 rng{3};
  std::vector<float> mic, in;
};

constexpr float kFar = 0.1f;

TEST(EchoGate, LearnsAfter28800ActiveSamplesClosesAfter96000AtThirtyPercentPerChunk) {
  for (int64_t n : {441, 480, 1024}) {
    SCOPED_TRACE(n);
    GateRig rig(n);
    int64_t active = 0;
    int closingChunks = 0;
    while (closingChunks < 12) {
      const float g0 = rig.gate.gain();
      rig.step(kFar);
      active += n;
      ASSERT_EQ(rig.gate.activeSamples(), active);
      EXPECT_EQ(rig.gate.coupling() > 0.0f, active > 28800) << active;
      if (active <= 96000) {
        ASSERT_EQ(rig.gate.gain(), 1.0f) << active;
        for (int64_t k = 0; k < n; ++k) ASSERT_EQ(rig.mic[k], rig.in[k]);
        continue;
      }
      // Closing: 30 % of the remaining way to 0.125, ramped so that the last sample gets it all.
      const float g1 = rig.gate.gain();
      EXPECT_NEAR(g1, g0 + (0.125f - g0) * 0.3f, 1e-6f);
      EXPECT_NEAR(rig.mic[n - 1], rig.in[n - 1] * g1, 1e-6f);
      EXPECT_NEAR(rig.mic[0], rig.in[0] * (g0 + (g1 - g0) / static_cast<float>(n)), 1e-6f);
      ++closingChunks;
    }
    // The learned coupling is the residual's, about -30 dB.
    EXPECT_NEAR(10.0f * std::log10(rig.gate.coupling()), -30.0f, 1.5f);
    EXPECT_LT(rig.gate.gain(), 0.15f);
  }
}

TEST(EchoGate, TalkOpensAtHalfTheGapAndHolds14400SamplesBeforeClosingAgain) {
  GateRig rig;
  while (rig.gate.gain() > 0.13f) rig.step(kFar);

  float g0 = rig.gate.gain();
  rig.step(kFar, 0.1f);  // the guest speaks, 27 dB above the residual
  EXPECT_NEAR(rig.gate.gain(), g0 + (1.0f - g0) * 0.5f, 1e-6f);
  EXPECT_EQ(rig.gate.holdSamples(), 14400);
  for (int i = 0; i < 50; ++i) rig.step(kFar, 0.1f);
  EXPECT_NEAR(rig.gate.gain(), 1.0f, 1e-6f);

  // Talk ends; the slow microphone average still counts as talk for a while, then the hold runs.
  int guard = 0;
  while (rig.gate.holdSamples() == 14400 && ++guard < 1000) rig.step(kFar);
  ASSERT_EQ(rig.gate.holdSamples(), 14400 - 480);
  int openChunks = 1;
  for (;;) {
    g0 = rig.gate.gain();
    rig.step(kFar);
    if (rig.gate.gain() < g0) break;
    ++openChunks;
  }
  // 29 chunks stay open; the one that reaches 14,400 samples after the talk starts closing.
  EXPECT_EQ(openChunks, 29);
  EXPECT_EQ(rig.gate.holdSamples(), 0);
  EXPECT_NEAR(rig.gate.gain(), g0 + (0.125f - g0) * 0.3f, 1e-6f);
}

TEST(EchoGate, QuietFarEndNeverAttenuatesWhileAHoldCountsDown) {
  GateRig silent;
  for (int i = 0; i < 500; ++i) {
    silent.step(0.0f, i % 3 ? 0.1f : 0.001f);
    ASSERT_EQ(silent.mic, silent.in) << i;
  }
  EXPECT_EQ(silent.gate.activeSamples(), 0);

  GateRig rig;
  while (rig.gate.gain() > 0.13f) rig.step(kFar);
  // The guest keeps talking while the far end stops and its slow average decays to quiet.
  int64_t active = rig.gate.activeSamples();
  int guard = 0;
  for (; guard < 2000; ++guard) {
    rig.step(0.0f, 0.1f);
    if (rig.gate.activeSamples() == active) break;  // the far end now counts as quiet
    active = rig.gate.activeSamples();
  }
  ASSERT_LT(guard, 2000);
  EXPECT_EQ(rig.gate.holdSamples(), 14400 - 480);  // the hold set by the last talk counts down

  for (int i = 0; i < 40; ++i) {
    const int64_t hold = rig.gate.holdSamples();
    const float g0 = rig.gate.gain();
    rig.step(0.0f, i % 2 ? 0.1f : 0.0f);
    EXPECT_EQ(rig.gate.holdSamples(), std::max<int64_t>(hold - 480, 0));
    EXPECT_GE(rig.gate.gain(), g0);
    EXPECT_EQ(rig.gate.activeSamples(), active);
  }
  EXPECT_NEAR(rig.gate.gain(), 1.0f, 1e-6f);
}

TEST(EchoGate, NonFiniteChunksAreIgnored) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    bool inMic;
    float bad;
  };
  for (const Case& c : {Case{"NaN microphone", true, nan}, Case{"infinite microphone", true, inf},
                        Case{"NaN reference", false, nan}, Case{"infinite reference", false, inf}}) {
    SCOPED_TRACE(c.what);
    GateRig rig, twin;
    for (int i = 0; i < 250; ++i) {
      rig.step(kFar);
      twin.step(kFar);
    }
    ASSERT_LT(rig.gate.gain(), 0.5f);
    if (c.inMic) {
      std::vector<float> x(480, 0.01f);
      x[100] = c.bad;
      const auto before = x;
      rig.gate.process(x.data(), 480);
      for (int k = 0; k < 480; ++k) {
        EXPECT_TRUE(x[k] == before[k] || (std::isnan(x[k]) && std::isnan(before[k]))) << k;
      }
    } else {
      rig.gate.feedReference(480, c.bad);
    }
    for (int i = 0; i < 20; ++i) {
      rig.step(i < 10 ? kFar : 0.3f, i > 15 ? 0.1f : 0.0f);
      twin.step(i < 10 ? kFar : 0.3f, i > 15 ? 0.1f : 0.0f);
      ASSERT_EQ(rig.mic, twin.mic) << i;
    }
  }
}

TEST(EchoGate, ResetReturnsToTheStart) {
  GateRig rig;
  while (rig.gate.gain() > 0.13f) rig.step(kFar);
  rig.step(kFar, 0.1f);
  rig.gate.reset();
  EXPECT_EQ(rig.gate.gain(), 1.0f);
  EXPECT_EQ(rig.gate.coupling(), 0.0f);
  EXPECT_EQ(rig.gate.activeSamples(), 0);
  EXPECT_EQ(rig.gate.holdSamples(), 0);
  // The reference averages are gone too: without new far end the gate sees a quiet far end.
  rig.step(0.0f, 0.1f);
  EXPECT_EQ(rig.gate.activeSamples(), 0);
  EXPECT_EQ(rig.mic, rig.in);
}

}  // namespace
}  // namespace brevanta
