// The microphone path on its own (no echo control): channel scan, conversion to 48 kHz, level, silence,
// muting and interleaving, on a fake clock.
#include "audio/mic_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <numbers>
#include <string>
#include <vector>

#include "audio/audio_log.h"

namespace brevanta {
namespace {

struct Recorder {
  std::vector<float> levels;
  std::vector<bool> silences;
  int restarts = 0;
  std::vector<float> left, right;
  int64_t calls = 0, lastFrames = 0;
  MicPath::Deliver deliver = [this](const float* s, int64_t n) {
    ++calls;
    lastFrames = n;
    for (int64_t i = 0; i < n; ++i) {
      left.push_back(s[2 * i]);
      right.push_back(s[2 * i + 1]);
    }
  };
  MicPath::Reports reports() {
    return {[this](float db) { levels.push_back(db); }, [this](bool s) { silences.push_back(s); },
            [this] { ++restarts; }, nullptr};
  }
};

// `seconds` of 10 ms buffers of `channels` channels; channel c carries noise of amplitude amp[c].
void feed(MicPath& path, FakeClock& clock, Recorder& rec, double seconds, const std::vector<float>& amp,
          bool voiceProcessing = false, bool muted = false) {
  const int channels = static_cast<int>(amp.size());
  std::vector<float> buffer(480 * static_cast<size_t>(channels));
  uint32_t seed = 7;
  for (int b = 0; b < static_cast<int>(seconds * 100 + 0.5); ++b) {
    for (size_t i = 0; i < buffer.size(); ++i) {
      seed = seed * 1664525u + 1013904223u;
      buffer[i] = amp[i % static_cast<size_t>(channels)] * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
    path.handleMicBuffer(buffer.data(), 480, channels, 48000.0, voiceProcessing, muted, &rec.deliver);
    clock.advance(std::chrono::milliseconds(10));
  }
}

TEST(MicPathTest, ChannelScanPicksTheFirstLiveChannelAtTheEndOfEachWindow) {
  const struct {
    const char* name;
    std::vector<float> amp;
    bool voiceProcessing;
    int channel;   // sent after the first window has closed
    int restarts;  // restarts without voice processing asked
    std::vector<bool> silences;
  } cases[] = {
      {"mono with sound", {0.1f}, false, 0, 0, {}},
      {"sound only on the second channel", {0.0f, 0.1f}, false, 1, 0, {}},
      {"sound on the third and fourth", {0.0f, 0.0f, 0.1f, 0.1f}, true, 2, 0, {}},
      {"noise below 1e-5 counts as silence", {5e-6f, 5e-6f}, false, 0, 0, {true}},
      {"silence with voice processing asks for a restart first", {0.0f, 0.0f}, true, 0, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Recorder rec;
    MicPath path(nullptr, clock, rec.reports());
    feed(path, clock, rec, 2.05, c.amp, c.voiceProcessing);
    EXPECT_EQ(path.micChannel(), c.channel);
    EXPECT_EQ(rec.restarts, c.restarts);
    EXPECT_EQ(rec.silences, c.silences);
    // From then on the chosen channel is what is sent.
    rec.left.clear();
    rec.right.clear();
    feed(path, clock, rec, 0.1, c.amp, c.voiceProcessing);
    double peak = 0.0;
    for (float v : rec.left) peak = std::max(peak, static_cast<double>(std::fabs(v)));
    EXPECT_NEAR(peak, c.amp[static_cast<size_t>(c.channel)], c.amp[static_cast<size_t>(c.channel)] * 0.05 + 1e-9);
    EXPECT_EQ(rec.left, rec.right);
  }
}

TEST(MicPathTest, SilenceIsReportedOnceAfterTheRestartAndTakenBackWhenSoundReturns) {
  FakeClock clock;
  Recorder rec;
  MicPath path(nullptr, clock, rec.reports());
  feed(path, clock, rec, 2.05, {0.0f}, true);  // window 1: restart asked
  feed(path, clock, rec, 2.0, {0.0f}, true);   // window 2: silence reported
  feed(path, clock, rec, 4.0, {0.0f}, true);   // windows 3, 4: nothing new
  EXPECT_EQ(rec.restarts, 1);
  EXPECT_EQ(rec.silences, std::vector<bool>{true});
  feed(path, clock, rec, 2.0, {0.1f}, true);
  EXPECT_EQ(rec.silences, (std::vector<bool>{true, false}));
  // After a stop the restart may be asked again, and silence is reported afresh.
  path.resetForStop();
  feed(path, clock, rec, 6.1, {0.0f}, true);  // the first window still heard the sound
  EXPECT_EQ(rec.restarts, 2);
  EXPECT_EQ(rec.silences, (std::vector<bool>{true, false, true}));
}

// Every line the path writes (the scan's, a silent channel's, the restart and silence notices) is written
// with its lock released: a line written under it would keep a microphone switch or a stop on the main
// thread waiting for the logger. Each line tries to take the lock from another thread.
TEST(MicPathTest, LogLinesAreWrittenOutsideTheLock) {
  FakeClock clock;
  Recorder rec;
  MicPath path(nullptr, clock, rec.reports());
  std::vector<std::string> lines;
  bool lockFree = true;
  std::vector<std::future<int>> tries;  // kept past the observer, which may run under the lock
  setAudioLogObserver([&](const std::string& line) {
    lines.push_back(line);
    tries.push_back(std::async(std::launch::async, [&] { return path.micChannel(); }));
    lockFree &= tries.back().wait_for(std::chrono::seconds(1)) == std::future_status::ready;
  });
  feed(path, clock, rec, 2.05, {0.0f, 0.1f}, true);  // channel 0 silent: channel 1
  feed(path, clock, rec, 4.0, {0.0f, 0.0f}, true);   // a window that heard nothing: the restart
  feed(path, clock, rec, 2.0, {0.0f, 0.0f}, true);   // still nothing: the notice
  setAudioLogObserver(nullptr);
  for (const char* text : {"microphone loudest per channel", "channel 0 is silent, using channel 1",
                           "microphone is silent with echo cancellation, restarting without it",
                           "microphone delivers only silence"}) {
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    })) << text;
  }
  EXPECT_TRUE(lockFree);
}

TEST(MicPathTest, LevelInDBFS) {
  const struct {
    float rms;
    float db;
  } cases[] = {{0.0f, -90.0f}, {1e-6f, -90.0f}, {3e-5f, -90.0f}, {3.2e-5f, -89.9f}, {0.1f, -20.0f}, {1.0f, 0.0f}};
  for (const auto& c : cases) EXPECT_NEAR(MicPath::levelDBFS(c.rms), c.db, 0.05) << c.rms;
}

TEST(MicPathTest, LevelIsReportedEveryTenthOfASecondAndMutingSendsZerosAtFullLength) {
  FakeClock clock;
  Recorder rec;
  MicPath path(nullptr, clock, rec.reports());
  // A constant 0.1 through the path: exactly -20 dBFS.
  std::vector<float> buffer(480, 0.1f);
  for (int i = 0; i < 50; ++i) {
    path.handleMicBuffer(buffer.data(), 480, 1, 48000.0, false, false, &rec.deliver);
    clock.advance(std::chrono::milliseconds(10));
  }
  ASSERT_GE(rec.levels.size(), 4u);
  ASSERT_LE(rec.levels.size(), 5u);
  EXPECT_NEAR(rec.levels.back(), -20.0f, 0.01f);
  rec.levels.clear();
  rec.left.clear();
  // The report that follows the first full 0.1 s of muting.
  for (int i = 0; i < 21; ++i) {
    path.handleMicBuffer(buffer.data(), 480, 1, 48000.0, false, true, &rec.deliver);
    clock.advance(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(rec.levels.empty());
  EXPECT_EQ(rec.levels.back(), -90.0f);
  EXPECT_EQ(rec.lastFrames, 480);
  EXPECT_EQ(rec.left.size(), 21u * 480);
  for (float v : rec.left) ASSERT_EQ(v, 0.0f);
}

TEST(MicPathTest, BuffersAreCountedEvenWhenNothingIsSent) {
  FakeClock clock;
  Recorder rec;
  MicPath path(nullptr, clock, rec.reports());
  std::vector<float> buffer(480, 0.1f);
  EXPECT_EQ(path.handleMicBuffer(buffer.data(), 480, 1, 48000.0, false, false, nullptr), 0);
  EXPECT_EQ(path.handleMicBuffer(buffer.data(), 0, 1, 48000.0, false, false, &rec.deliver), 0);
  EXPECT_EQ(path.tapCalls(), 2);
  EXPECT_EQ(rec.calls, 0);
  path.resetForSwitch();
  EXPECT_EQ(path.tapCalls(), 0);
}

// The phase (in 48 kHz samples) of a `hz` tone in x[begin, begin + length).
double tonePhaseSamples(const std::vector<float>& x, size_t begin, size_t length, double hz) {
  double i = 0.0, q = 0.0;
  const double w = 2.0 * std::numbers::pi * hz / 48000.0;
  for (size_t k = begin; k < begin + length; ++k) {
    i += x[k] * std::cos(w * static_cast<double>(k));
    q += x[k] * std::sin(w * static_cast<double>(k));
  }
  return std::atan2(-q, i) / w;
}

TEST(MicPathTest, SourcesAtOtherRatesReach48kHzWithoutDriftOverAMinute) {
  const struct {
    double rate;
    int64_t frames;  // per 10 ms buffer
  } cases[] = {{44100.0, 441}, {16000.0, 160}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    FakeClock clock;
    Recorder rec;
    MicPath path(nullptr, clock, rec.reports());
    const double hz = 997.0;
    std::vector<float> buffer(static_cast<size_t>(c.frames));
    int64_t produced = 0, producedAtHalf = 0;
    for (int b = 0; b < 6000; ++b) {  // 60 s
      if (b == 3000) producedAtHalf = produced;
      for (int64_t i = 0; i < c.frames; ++i) {
        const double t = static_cast<double>(b * c.frames + i) / c.rate;
        buffer[static_cast<size_t>(i)] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * t));
      }
      produced += path.handleMicBuffer(buffer.data(), c.frames, 1, c.rate, false, false, &rec.deliver);
      clock.advance(std::chrono::milliseconds(10));
    }
    // Every buffer comes out (no block dropped), and the count keeps to the rate.
    EXPECT_EQ(rec.calls, 6000);
    // Short of the ideal count only by the converter's constant latency, the same at 30 s and at 60 s.
    EXPECT_NEAR(static_cast<double>(produced), 60.0 * 48000.0, 160.0);
    EXPECT_NEAR(static_cast<double>(60 * 48000 - produced), static_cast<double>(30 * 48000 - producedAtHalf), 2.0);
    ASSERT_EQ(rec.left.size(), static_cast<size_t>(produced));
    // The tone's phase in the first and in the last second differ by no more than a tenth of a sample:
    // no drift, no lost or doubled samples at the seams.
    const double first = tonePhaseSamples(rec.left, 48000, 48000, hz);
    const double last = tonePhaseSamples(rec.left, rec.left.size() - 48000, 48000, hz);
    const double period = 48000.0 / hz;
    double diff = std::remainder(first - last, period);
    EXPECT_LT(std::fabs(diff), 0.1);
  }
}

TEST(MicPathTest, ARateWithinOneHertzOf48kHzIsTakenUnconverted) {
  FakeClock clock;
  Recorder rec;
  MicPath path(nullptr, clock, rec.reports());
  std::vector<float> buffer(480);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = std::sin(0.01f * static_cast<float>(i));
  EXPECT_EQ(path.handleMicBuffer(buffer.data(), 480, 1, 48000.5, false, false, &rec.deliver), 480);
  EXPECT_EQ(rec.left, buffer);
  // A change of rate makes a converter for the new rate: 441 frames at 44.1 kHz come out near 480.
  EXPECT_NEAR(static_cast<double>(path.handleMicBuffer(buffer.data(), 441, 1, 44100.0, false, false, &rec.deliver)),
              480.0, 64.0);
}

}  // namespace
}  // namespace brevanta
