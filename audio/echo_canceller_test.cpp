/*
 * Feeds seeded noise, broken samples and a stereo far end through the canceller and checks the
 * microphone stream it returns. The delay tests give it no far end, so the output must be the
 * input shifted by a fixed number of samples, compared bit for bit. Each test builds its own
 * canceller and must switch it on before any processing happens. The helpers pin every option, so
 * both paths run the same whatever the settings say.
 */
#include "audio/echo_canceller.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace brevanta {
namespace {

// Passed explicitly because a null dump would select the process's own; being static, it outlives
// every canceller that points to it.
EchoDump& noDump() {
  static EchoDump dump(false, {});
  return dump;
}

EchoCanceller::Options quiet(bool module) {
  EchoCanceller::Options options;
  options.allowModule = module;
  // Set rather than left empty, since an unset gate is taken from the setting.
  options.echoGate = false;
  options.dump = &noDump();
  return options;
}

std::vector<float> noise(size_t n, float amplitude, uint32_t seed) {
  std::vector<float> x(n);
  for (float& v : x) {
    seed = seed * 1664525u + 1013904223u;
    // The top 24 bits fit a float exactly and map to [-1, 1): 0 gives -amplitude, 8388608 gives 0.
    v = amplitude * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
  }
  return x;
}

std::vector<float> micThrough(EchoCanceller& canceller, const std::vector<float>& in, size_t chunk) {
  std::vector<float> out = in;
  for (size_t at = 0; at < out.size(); at += chunk) {
    // The last chunk may be short: 4800 samples in chunks of 441 end with one of 390.
    canceller.processMic(out.data() + at, static_cast<int64_t>(std::min(chunk, out.size() - at)));
  }
  return out;
}

// Counts the samples t in [from, out.size()) where out[t] != in[t - delay].
size_t mismatches(const std::vector<float>& in, const std::vector<float>& out, size_t delay, size_t from) {
  size_t bad = 0;
  // `from` must be at least `delay`, or the unsigned index wraps. A NaN in the output counts as a
  // mismatch, as it equals nothing.
  for (size_t t = from; t < out.size(); ++t) bad += out[t] != in[t - delay];
  return bad;
}

TEST(EchoCanceller, WhileOffMicrophoneIsUntouchedAndReferenceDropped) {
  for (bool module : {true, false}) {
    SCOPED_TRACE(module ? "module" : "own filter");
    EchoCanceller canceller(48, quiet(module));
    EXPECT_EQ(canceller.usesModule(), module);
    std::vector<float> ref = noise(4800, 0.3f, 1);
    canceller.feedReference(ref.data(), 4800);
    canceller.feedReferenceStereo(ref.data(), ref.data(), 4800);
    std::vector<float> in = noise(4800, 0.1f, 2);
    EXPECT_EQ(micThrough(canceller, in, 441), in);
    EchoStatistics stats = canceller.takeStatistics();
    EXPECT_EQ(stats.micInDB, -120.0f);
    EXPECT_EQ(stats.micOutDB, -120.0f);
    EXPECT_EQ(stats.refDB, -120.0f);
  }
}

// Without a far end the bridge passes frames unchanged from its 101st on, which shows the whole module
// path's delay: the 1440-sample hold plus the bridge's 479 samples, whatever the chunk size.
TEST(EchoCanceller, ModulePathDelaysTheMicrophoneByHoldPlusBridge) {
  constexpr size_t kDelay = EchoCanceller::kMicHold + 479;
  // 100 does not divide the 480-sample frame, and 5000 is longer than the whole hold.
  for (size_t chunk : {size_t{100}, size_t{5000}}) {
    SCOPED_TRACE(chunk);
    EchoCanceller canceller(48, quiet(true));
    canceller.setOn(true);
    std::vector<float> in = noise(150 * 480, 0.1f, 3);
    std::vector<float> out = micThrough(canceller, in, chunk);
    for (size_t t = 0; t < 479; ++t) ASSERT_EQ(out[t], 0.0f);
    // Output frame 101 starts at 100 * 480 = 48000, plus the bridge's 479 samples; the first input
    // compared is then 48479 - 1919 = 46560.
    EXPECT_EQ(mismatches(in, out, kDelay, 100 * 480 + 479), 0u);
  }
}

// With no far end the filter's estimate is zero and its gain 1, so its output is the microphone itself.
TEST(EchoCanceller, OwnPathDelaysBy255AndRestartsOnlyOnARealSwitch) {
  EchoCanceller canceller(48, quiet(false));
  canceller.setOn(true);
  std::vector<float> in = noise(441 * 40, 0.1f, 4);
  std::vector<float> out = in;
  for (size_t k = 0; k < 40; ++k) {
    // A reset here, at sample 8820, would put new zeros into the stream and show up as mismatches
    // below.
    if (k == 20) canceller.setOn(true);  // already on: no reset, the stream continues
    canceller.processMic(out.data() + 441 * k, 441);
  }
  for (size_t t = 0; t < 255; ++t) ASSERT_EQ(out[t], 0.0f);
  EXPECT_EQ(mismatches(in, out, 255, 255), 0u);

  canceller.setOn(false);
  std::vector<float> again = noise(441 * 10, 0.1f, 5);
  EXPECT_EQ(micThrough(canceller, again, 441), again);
  canceller.setOn(true);
  std::vector<float> restarted = micThrough(canceller, again, 441);
  // Zeros here show that the tail still queued at switch-off is not played after the restart.
  for (size_t t = 0; t < 255; ++t) ASSERT_EQ(restarted[t], 0.0f);
  EXPECT_EQ(mismatches(again, restarted, 255, 255), 0u);
}

// A broken sample used to pass through unchanged and restart the filter, moving the stream to a new offset.
TEST(EchoCanceller, OwnPathTurnsNonFiniteSamplesIntoSilenceWithoutARestart) {
  EchoCanceller canceller(48, quiet(false));
  canceller.setOn(true);
  std::vector<float> in = noise(441 * 30, 0.1f, 6);
  // Two neighbours inside a chunk, and one that is the first sample of its chunk.
  const size_t bad[] = {441 * 10 + 7, 441 * 10 + 8, 441 * 20};
  in[bad[0]] = std::numeric_limits<float>::quiet_NaN();
  in[bad[1]] = std::numeric_limits<float>::infinity();
  in[bad[2]] = -std::numeric_limits<float>::infinity();
  std::vector<float> out = micThrough(canceller, in, 441);
  // Done after the run, so that `in` becomes the expected output: zeros in the broken places, all
  // else unchanged.
  for (size_t b : bad) in[b] = 0.0f;
  for (size_t t = 0; t + 255 < out.size(); ++t) ASSERT_EQ(out[t + 255], in[t]) << t;
}

TEST(EchoCanceller, StereoReferenceIsMixedAcrossChunksAndLevelsAreTakenOnce) {
  EchoCanceller canceller(48, quiet(true));
  canceller.setOn(true);
  // Longer than two mix chunks of 4096, so the mix takes three passes, the last of 1808 samples.
  std::vector<float> l(10000), r(10000);
  double sum = 0;
  for (size_t i = 0; i < l.size(); ++i) {
    l[i] = 0.5f * std::sin(0.001f * static_cast<float>(i));
    r[i] = 0.25f * static_cast<float>(i % 7) / 7.0f;
    double m = (static_cast<double>(l[i]) + r[i]) * 0.5;
    sum += m * m;
  }
  canceller.feedReferenceStereo(l.data(), r.data(), 10000);
  std::vector<float> mic(4800, 0.1f);
  canceller.processMic(mic.data(), 4800);

  EchoStatistics stats = canceller.takeStatistics();
  // The level is the mean square of the mono mix (l + r) / 2 in dB, over all 10000 samples.
  EXPECT_NEAR(stats.refDB, 10.0 * std::log10(sum / 10000), 1e-3);
  EXPECT_NEAR(stats.micInDB, 10.0 * std::log10(0.01), 1e-3);
  EXPECT_LT(stats.micOutDB, stats.micInDB);  // mostly the hold's zeros
  EchoStatistics cleared = canceller.takeStatistics();
  EXPECT_EQ(cleared.refDB, -120.0f);
  EXPECT_EQ(cleared.micInDB, -120.0f);
  EXPECT_EQ(cleared.micOutDB, -120.0f);
}

}  // namespace
}  // namespace brevanta
