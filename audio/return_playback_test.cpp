#include "audio/return_playback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>

#include "audio/audio_log.h"

namespace brevanta {
namespace {

// n stereo frames; frame k of the stream carries (first + k) * scale on the left and its negative on the right,
// so that every output sample tells which frame (or fractional frame) it came from.
std::vector<float> ramp(int64_t first, int64_t n, float scale = 1e-4f) {
  std::vector<float> x(static_cast<size_t>(2 * n));
  for (int64_t k = 0; k < n; ++k) {
    x[2 * k] = static_cast<float>(first + k) * scale;
    x[2 * k + 1] = -x[2 * k];
  }
  return x;
}

std::vector<float> constant(int64_t n, float v) { return std::vector<float>(static_cast<size_t>(2 * n), v); }

struct Block {
  std::vector<float> left, right;
};

// A manual render loop: each call renders one block like the sound server's render thread would.
struct Loop {
  FakeClock clock;
  std::shared_ptr<ReturnPlayback> p = std::make_shared<ReturnPlayback>(clock);
  int64_t handedOver = 0;
  int64_t handedCalls = 0;
  Loop() {
    p->setPlayed([this](const float*, const float*, int64_t n) {
      handedOver += n;
      ++handedCalls;
    });
  }
  void write(const std::vector<float>& x) { p->playReturnAudio(x.data(), static_cast<int64_t>(x.size() / 2)); }
  Block render(int64_t n) {
    Block b{std::vector<float>(static_cast<size_t>(n), 9.0f), std::vector<float>(static_cast<size_t>(n), 9.0f)};
    float* bufs[2] = {b.left.data(), b.right.data()};
    EXPECT_EQ(p->renderReturnAudio(n, bufs, 2), 0);
    return b;
  }
};

TEST(ReturnPlayback, PrimesAt80MillisecondsThenFadesInFromSilence) {
  Loop loop;
  for (int i = 0; i < 3; ++i) loop.write(constant(960, 0.5f));
  Block b = loop.render(480);
  EXPECT_EQ(b.left, std::vector<float>(480, 0.0f));
  EXPECT_EQ(loop.p->state().filled, 5760);
  EXPECT_FALSE(loop.p->state().primed);
  EXPECT_EQ(loop.p->state().underruns, 0);  // waiting to prime is no dry spell
  EXPECT_EQ(loop.handedOver, 480);           // silence is handed over too

  loop.write(constant(960, 0.5f));
  b = loop.render(480);
  EXPECT_TRUE(loop.p->state().primed);
  EXPECT_FLOAT_EQ(b.left[0], 0.5f / 64);
  EXPECT_FLOAT_EQ(b.left[31], 0.5f * 32 / 64);
  EXPECT_FLOAT_EQ(b.left[63], 0.5f);
  EXPECT_FLOAT_EQ(b.right[479], 0.5f);
  EXPECT_EQ(loop.p->state().filled, 7680 - 960);
}

TEST(ReturnPlayback, ReadsNormallyAtTheTargetAndCatchesUpAboveIt) {
  struct Case {
    int64_t bufferedFrames;
    double step;  // 1 = normal reading
  };
  for (const Case c : {Case{3840, 1.0}, Case{5761, 1.0 + std::min(0.02, 3842.0 / 96000 * 0.2 + 0.004)},
                       Case{11000, 1.02}}) {
    Loop loop;
    loop.write(ramp(0, c.bufferedFrames));
    const Block b = loop.render(480);
    const auto s = loop.p->state();
    const double u = 480 * c.step;
    const int64_t consumed = static_cast<int64_t>(std::floor(u));
    EXPECT_EQ(s.filled, 2 * (c.bufferedFrames - consumed)) << c.bufferedFrames;
    EXPECT_NEAR(s.readFraction, c.step == 1.0 ? 0.0 : u - consumed, 1e-9) << c.bufferedFrames;
    EXPECT_EQ(s.caughtUp, consumed - 480) << c.bufferedFrames;
    // Past the fade-in, output frame j is stream frame j * step, interpolated.
    for (int j : {64, 200, 479}) {
      EXPECT_NEAR(b.left[j], j * c.step * 1e-4, 2e-6) << c.bufferedFrames << " frame " << j;
      EXPECT_NEAR(b.right[j], -j * c.step * 1e-4, 2e-6) << c.bufferedFrames << " frame " << j;
    }
  }
}

TEST(ReturnPlayback, CatchUpCarriesItsFractionIntoTheNextBlock) {
  Loop loop;
  loop.write(ramp(0, 6000));
  loop.render(480);
  const auto first = loop.p->state();
  ASSERT_GT(first.readFraction, 0.0);
  const Block b = loop.render(480);
  const int64_t consumed = 6000 - first.filled / 2;
  // The second block starts where the first left off, fraction included: no jump at the seam.
  EXPECT_NEAR(b.left[0], (consumed + first.readFraction) * 1e-4, 2e-6);
}

TEST(ReturnPlayback, WriterTrimsBackTo80MillisecondsOnlyPast250) {
  struct Case {
    int64_t frames;
    int64_t filledAfter;
    int64_t trims;
  };
    // 72,000 frames (1.5 s) at once: the ring fills after one second, drops its oldest half, takes the rest,
  // and the trim keeps the newest 80 ms.
  for (const Case c : {Case{12000, 24000, 0}, Case{12001, 7680, 1}, Case{72000, 7680, 1}}) {
    Loop loop;
    loop.write(ramp(0, c.frames));
    const auto s = loop.p->state();
    EXPECT_EQ(s.filled, c.filledAfter) << c.frames;
    EXPECT_EQ(s.trims, c.trims) << c.frames;
    if (c.trims) {
      EXPECT_TRUE(s.blendPending);
      // What is kept is the newest 80 ms.
      const Block b = loop.render(3840);
      EXPECT_NEAR(b.left[3839], (c.frames - 1) * 1e-4, 1e-5) << c.frames;
    }
  }
}

TEST(ReturnPlayback, ADrySpellFadesOutCountsAndWaitsFor80MillisecondsAgain) {
  Loop loop;
  loop.write(constant(3840, 0.5f));
  loop.render(3740);
  ASSERT_EQ(loop.p->state().filled, 200);
  Block b = loop.render(512);
  EXPECT_FLOAT_EQ(b.left[35], 0.5f);              // before the fade-out
  EXPECT_FLOAT_EQ(b.left[36], 0.5f * 63 / 64);    // first faded frame
  EXPECT_FLOAT_EQ(b.left[99], 0.0f);              // the last played frame reaches zero
  EXPECT_EQ(std::vector<float>(b.left.begin() + 100, b.left.end()), std::vector<float>(412, 0.0f));
  auto s = loop.p->state();
  EXPECT_EQ(s.underruns, 1);
  EXPECT_FALSE(s.primed);
  EXPECT_EQ(s.filled, 0);

  loop.write(constant(960, 0.5f));
  b = loop.render(480);
  EXPECT_EQ(b.left, std::vector<float>(480, 0.0f));  // not primed again yet
  loop.write(constant(3840, 0.25f));
  b = loop.render(480);
  EXPECT_FLOAT_EQ(b.left[0], 0.5f / 64);  // re-primed, fading in from the silence it left
  EXPECT_EQ(loop.p->state().underruns, 1);
}

TEST(ReturnPlayback, AnEmptyBlockAfterSoundFadesFromTheLastSample) {
  Loop loop;
  loop.write(constant(3840, 0.5f));
  loop.render(3840);  // exactly empties the ring: no dry spell, last sample 0.5
  const Block b = loop.render(480);
  EXPECT_FLOAT_EQ(b.left[0], 0.5f * 63 / 64);
  EXPECT_FLOAT_EQ(b.left[63], 0.0f);
  EXPECT_FLOAT_EQ(b.left[64], 0.0f);
  EXPECT_EQ(loop.p->state().underruns, 1);
}

TEST(ReturnPlayback, MutingPlaysSilenceAtOnceDrainsAndPrimesAfreshWhenSwitchedOn) {
  Loop loop;
  loop.write(constant(7680, 0.5f));
  loop.render(480);
  const int64_t calls = loop.handedCalls;
  const int64_t before = loop.p->state().filled;
  loop.p->setOutputMuted(true);
  Block b = loop.render(480);
  EXPECT_EQ(b.left, std::vector<float>(480, 0.0f));  // no fade: silence at once
  EXPECT_EQ(b.right, std::vector<float>(480, 0.0f));
  EXPECT_EQ(loop.p->state().filled, before - 960);
  EXPECT_FALSE(loop.p->state().primed);
  EXPECT_EQ(loop.handedCalls, calls);  // the speaker reference gets nothing while muted

  loop.p->setOutputMuted(false);
  b = loop.render(480);
  EXPECT_FLOAT_EQ(b.left[0], 0.5f / 64);  // primes afresh and fades in from 0
  EXPECT_TRUE(loop.p->state().primed);
}

TEST(ReturnPlayback, FewerThanTwoBuffersGetSilenceAndNothingElse) {
  Loop loop;
  loop.write(constant(7680, 0.5f));
  std::vector<float> one(480, 9.0f);
  float* bufs[1] = {one.data()};
  EXPECT_EQ(loop.p->renderReturnAudio(480, bufs, 1), 0);
  EXPECT_EQ(one, std::vector<float>(480, 0.0f));
  EXPECT_EQ(loop.p->state().filled, 15360);
  EXPECT_EQ(loop.handedCalls, 0);
}

TEST(ReturnPlayback, ReportsEveryFiveSecondsOutsideTheRingLock) {
  Loop loop;
  std::vector<std::string> lines;
  bool ringFreeDuringReport = true;
  std::vector<std::future<int64_t>> tries;  // kept past the observer, which may run under the lock
  setAudioLogObserver([&](const std::string& line) {
    if (line.find("return sound") == std::string::npos) return;
    lines.push_back(line);
    // Written under the ring's lock, the report would keep the render thread waiting: try to take the lock
    // from another thread while the line is being written.
    tries.push_back(std::async(std::launch::async, [&] { return loop.p->state().filled; }));
    ringFreeDuringReport &= tries.back().wait_for(std::chrono::seconds(1)) == std::future_status::ready;
  });
  loop.write(constant(960, 0.1f));
  EXPECT_TRUE(lines.empty());
  loop.clock.advanceSeconds(5.0);
  loop.write(constant(960, 0.1f));
  setAudioLogObserver(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Brevanta Guest: return sound 1920 frames in 5s, 0 dry spells, 20 ms held, 0 ms caught up, "
                      "0 cut back");
  EXPECT_TRUE(ringFreeDuringReport);
  EXPECT_EQ(loop.p->state().playedFrames, 0);
}

// The sound server's stream asks for one interleaved buffer of any length and channel count: it is
// rendered in passes of at most 4096 frames that join without a seam, left and right on the first two
// channels and left on any other.
TEST(ReturnPlayback, InterleavedBuffersLongerThanAPassComeOutWholeOnEveryChannel) {
  constexpr int64_t kFrames = 4500;
  for (int channels : {1, 2, 3}) {
    SCOPED_TRACE(channels);
    Loop loop;
    loop.write(ramp(0, 5000));
    std::vector<float> out(static_cast<size_t>((kFrames + 1) * channels), 9.0f);
    loop.p->renderInterleaved(out.data(), kFrames, channels);
    int64_t wrong = 0;
    // The first frames fade in from silence; from there on every frame is the written one.
    for (int64_t i = ReturnPlayback::kFade; i < kFrames; ++i) {
      const float left = static_cast<float>(i) * 1e-4f;
      for (int c = 0; c < channels; ++c) {
        const float want = c == 1 ? -left : left;
        wrong += std::fabs(out[static_cast<size_t>(i * channels + c)] - want) > 1e-6f;
      }
    }
    EXPECT_EQ(wrong, 0);
    for (int c = 0; c < channels; ++c) EXPECT_EQ(out[static_cast<size_t>(kFrames * channels + c)], 9.0f) << c;
    EXPECT_EQ(loop.handedOver, kFrames);
    EXPECT_EQ(loop.handedCalls, 2);
    EXPECT_EQ(loop.p->state().filled, 2 * (5000 - kFrames));
  }
}

TEST(ReturnPlayback, ResetEmptiesTheRing) {
  Loop loop;
  loop.write(constant(7680, 0.5f));
  loop.render(480);
  loop.p->reset();
  const auto s = loop.p->state();
  EXPECT_EQ(s.filled, 0);
  EXPECT_EQ(s.readAt, 0);
  EXPECT_FALSE(s.primed);
}

}  // namespace
}  // namespace brevanta
