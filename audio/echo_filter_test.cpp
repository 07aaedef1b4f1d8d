#include "audio/echo_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <string>
#include <tuple>

#include "tests/fixtures/echo_kit.h"

namespace brevanta {
namespace {

using testing::samplesOfMs;
constexpr int64_t kSecond = testing::kEchoRate;
constexpr int64_t B = EchoFilter::B;

// The filter with the ring and lock its front would own. By default the far end reaches the ring
// one block before the microphone block that hears it, as a render thread always runs ahead of
// capture; the reader, primed two blocks behind the writer, then hands the filter the reference
// block aligned with the microphone block.
struct Rig {
  explicit Rig(int64_t partitions = 48) : filter(partitions, ring, refLock) {}

  void writeRef(std::span<const float> x) {
    std::lock_guard<std::mutex> g(refLock);
    ring.write(x.data(), static_cast<int64_t>(x.size()));
  }

  // Processes the microphone block by block from where the last call stopped up to `until`,
  // writing the far end one block ahead while `refFlows` says so.
  void run(std::span<const float> ref, std::span<const float> mic, int64_t until, bool refFlows = true) {
    if (out.size() < mic.size()) out.resize(mic.size(), 0.0f);
    for (; next + B <= until; next += B) {
      if (refFlows) {
        written = std::max(written, next);  // a far end that was silent resumes in step
        while (written < next + 2 * B && written + B <= static_cast<int64_t>(ref.size())) {
          writeRef(ref.subspan(written, B));
          written += B;
        }
      }
      lastOutcome = filter.processBlock(mic.data() + next);
      std::copy(filter.errBlock().begin(), filter.errBlock().end(), out.begin() + next);
    }
  }

  std::mutex refLock;
  ReferenceRing ring;
  EchoFilter filter;
  std::vector<float> out;
  EchoFilter::BlockOutcome lastOutcome = EchoFilter::BlockOutcome::processed;
  int64_t next = 0;     // first microphone sample not processed yet
  int64_t written = 0;  // far-end samples written into the ring
};

// A far end, the echo it makes through a room, and the microphone (echo + near end + noise).
struct Scene {
  Scene(int64_t seconds, std::span<const float> rir, uint32_t seed = 1) {
    const int64_t n = seconds * kSecond;
    ref = testing::speechLike(n, seed, 0.1f);
    echo = testing::fftConvolve(ref, rir);
    nearEnd.assign(n, 0.0f);
    noise = testing::whiteNoise(n, seed + 100, 1e-4f);  // -80 dBFS
    remix();
  }
  void remix() { mic = testing::mix(testing::mix(echo, nearEnd), noise); }

  std::vector<float> ref, echo, nearEnd, noise, mic;
};

double reduction(const Scene& s, const std::vector<float>& out, double fromS, double toS) {
  return testing::measureEchoReduction(s.echo, s.mic, out, s.nearEnd, static_cast<int64_t>(fromS * kSecond),
                                       static_cast<int64_t>(toS * kSecond))
      .db;
}

void report(const std::string& key, double value) {
  ::testing::Test::RecordProperty(key, std::to_string(value));
  std::cout << "[ figure ] " << key << " = " << value << std::endl;
}

std::vector<float> allWeights(const EchoFilter& f) {
  std::vector<float> w;
  for (int64_t i = 0; i < f.P(); ++i) {
    w.insert(w.end(), f.weightsReal(i).begin(), f.weightsReal(i).end());
    w.insert(w.end(), f.weightsImag(i).begin(), f.weightsImag(i).end());
  }
  return w;
}

std::vector<float> fiveMsRoom() {
  return testing::roomImpulseResponse(samplesOfMs(5), samplesOfMs(250), 0.25f, 42);
}

// What construction and resetFilter leave, apart from the statistics they treat differently.
void expectStartState(const EchoFilter& f) {
  EXPECT_EQ(f.blocks(), 0);
  EXPECT_FALSE(f.converged());
  EXPECT_EQ(f.errorRatio(), 1.0f);
  EXPECT_EQ(f.residualRatio(), 1.0f);
  EXPECT_EQ(f.holdBlocks(), 0);
  EXPECT_EQ(f.nearEndRun(), 0);
  EXPECT_EQ(f.mismatchRun(), 0);
  EXPECT_EQ(f.gain(), 1.0f);
  EXPECT_EQ(f.refPower(), 0.0f);
  EXPECT_EQ(f.minCoupling(), 1'000'000.0f);
  EXPECT_EQ(f.erleDB(), 0.0f);
  const auto w = allWeights(f);
  EXPECT_TRUE(std::all_of(w.begin(), w.end(), [](float v) { return v == 0.0f; }));
}

TEST(EchoFilter, PartitionsAreAtLeastTwoAndTheRoundTripIsMeasured) {
  for (auto [asked, got] : {std::pair<int64_t, int64_t>{0, 2}, {1, 2}, {2, 2}, {3, 3}, {48, 48}}) {
    Rig rig(asked);
    EXPECT_EQ(rig.filter.P(), got) << asked;
    EXPECT_NEAR(rig.filter.roundTrip(), 1.0f / 512.0f, 1e-8f);
    EXPECT_EQ(rig.filter.peakDelayMs(), 0.0f);
    expectStartState(rig.filter);
  }
}

TEST(EchoFilter, ResetFilterRestartsButKeepsTheDelayEstimate) {
  const auto rir = testing::roomImpulseResponse(samplesOfMs(100), samplesOfMs(150), 0.25f, 42);
  Scene s(6, rir);
  Rig rig;
  rig.run(s.ref, s.mic, 5 * kSecond);
  ASSERT_EQ(rig.filter.peakDelayMs(), 96.0f);

  rig.filter.resetFilter();
  expectStartState(rig.filter);
  EXPECT_EQ(rig.filter.peakDelayMs(), 96.0f);

  // With the weights gone the next block is the microphone itself.
  const int64_t at = rig.next;
  rig.run(s.ref, s.mic, at + B);
  EXPECT_TRUE(std::equal(s.mic.begin() + at, s.mic.begin() + at + B, rig.out.begin() + at));
}

TEST(EchoFilter, NonFiniteMicrophoneResetsTheFilterAndPassesTheBlockThrough) {
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    Scene s(4, fiveMsRoom());
    Rig rig;
    rig.run(s.ref, s.mic, 3 * kSecond);
    ASSERT_TRUE(rig.filter.converged());
    const int64_t at = rig.next;
    s.mic[at + 17] = bad;
    rig.run(s.ref, s.mic, at + B);

    EXPECT_EQ(rig.lastOutcome, EchoFilter::BlockOutcome::resetOnNonFinite);
    expectStartState(rig.filter);
    for (int64_t n = 0; n < B; ++n) {
      const float got = rig.out[at + n], want = s.mic[at + n];
      EXPECT_TRUE(got == want || (std::isnan(got) && std::isnan(want))) << n;
    }
    rig.run(s.ref, s.mic, at + 2 * B);
    EXPECT_EQ(rig.lastOutcome, EchoFilter::BlockOutcome::processed);
  }
}

TEST(EchoFilter, QuietFarEndEmptiesTheHistoryHoldsTheWeightsAndOpensTheGain) {
  // Two partitions and a short room, so the history empties three blocks after the far end stops.
  const auto room = testing::roomImpulseResponse(samplesOfMs(5), samplesOfMs(4), 0.25f, 42);
  Scene s(5, room);
  // The far end stops in the middle of a syllable, while the residual gain is down.
  int64_t quietFrom = 4 * kSecond;
  while (testing::powerDb(s.ref, quietFrom - B, quietFrom) < -25.0) quietFrom += B;
  std::fill(s.ref.begin() + quietFrom, s.ref.end(), 0.0f);
  s.echo = testing::fftConvolve(s.ref, room);
  s.remix();

  Rig rig(2);
  rig.run(s.ref, s.mic, quietFrom);
  ASSERT_LT(rig.filter.gain(), 0.5f);
  for (int i = 0; i < 3; ++i) rig.run(s.ref, s.mic, rig.next + B);

  std::vector<float> quietWeights;
  int64_t quietBlocks = 0;
  while (rig.next + B <= static_cast<int64_t>(s.mic.size())) {
    const float g0 = rig.filter.gain();
    rig.run(s.ref, s.mic, rig.next + B);
    EXPECT_TRUE(std::all_of(rig.filter.echoBlock().begin(), rig.filter.echoBlock().end(),
                            [](float v) { return v == 0.0f; }));
    // 0.4 of the gap per block, until the gap is below what a float near 1.0 can still close.
    if (1.0f - g0 > 1e-5f) {
      EXPECT_NEAR((1.0f - rig.filter.gain()) / (1.0f - g0), 0.6f, 1e-3f);
    }
    if (rig.filter.refPower() > 4e-6f) continue;
    if (quietWeights.empty()) quietWeights = allWeights(rig.filter);
    EXPECT_EQ(allWeights(rig.filter), quietWeights);
    ++quietBlocks;
  }
  EXPECT_GT(quietBlocks, 100);
  EXPECT_NEAR(rig.filter.gain(), 1.0f, 1e-7f);
  const int64_t last = rig.next - B;
  for (int64_t n = last; n < last + B; ++n) ASSERT_NEAR(rig.out[n], s.mic[n], 1e-6f * std::fabs(s.mic[n])) << n;
}

TEST(EchoFilter, FaintMicrophoneBlockLeavesWeightsAndTrackingAlone) {
  Scene s(5, fiveMsRoom());
  Rig rig;
  rig.run(s.ref, s.mic, 4 * kSecond);
  // A block where the far end plays, its microphone at 1e-9 power or below.
  while (testing::powerDb(s.ref, rig.next, rig.next + B) < -30.0) rig.run(s.ref, s.mic, rig.next + B);
  const int64_t at = rig.next;
  for (int64_t n = 0; n < B; ++n) s.mic[at + n] = (n % 2 ? 1.0f : -1.0f) * 3e-5f;  // power 9e-10

  const auto weights = allWeights(rig.filter);
  const EchoFilter& f = rig.filter;
  const auto tracked = std::tuple(f.converged(), f.errorRatio(), f.residualRatio(), f.holdBlocks(),
                                  f.nearEndRun(), f.mismatchRun(), f.erleDB(), f.minCoupling());
  const int64_t blocks = f.blocks();
  rig.run(s.ref, s.mic, at + B);
  EXPECT_EQ(allWeights(f), weights);
  EXPECT_EQ(tracked, std::tuple(f.converged(), f.errorRatio(), f.residualRatio(), f.holdBlocks(),
                                f.nearEndRun(), f.mismatchRun(), f.erleDB(), f.minCoupling()));
  EXPECT_EQ(f.blocks(), blocks + 1);
}

TEST(EchoFilter, DoubleTalkDetectionFreezesForTwelveBlocksAndRestartsTheCount) {
  Scene s(8, fiveMsRoom());
  Rig rig;
  rig.run(s.ref, s.mic, 6 * kSecond);
  ASSERT_TRUE(rig.filter.converged());
  const auto loud = testing::whiteNoise(B, 9, 0.3f);
  const auto talkAt = [&](int64_t at) {
    for (int64_t n = 0; n < B; ++n) s.mic[at + n] += loud[n];
    rig.run(s.ref, s.mic, at + B);
  };
  while (rig.filter.holdBlocks() > 0 || testing::powerDb(s.ref, rig.next, rig.next + B) < -30.0) {
    rig.run(s.ref, s.mic, rig.next + B);
  }

  const auto weights = allWeights(rig.filter);
  talkAt(rig.next);
  EXPECT_EQ(rig.filter.holdBlocks(), 11);  // twelve blocks, the detecting one included
  for (int i = 0; i < 4; ++i) rig.run(s.ref, s.mic, rig.next + B);
  EXPECT_LE(rig.filter.holdBlocks(), 11);
  talkAt(rig.next);
  EXPECT_EQ(rig.filter.holdBlocks(), 11);
  int guard = 0;
  while (rig.filter.holdBlocks() > 0 && ++guard < 200) rig.run(s.ref, s.mic, rig.next + B);
  EXPECT_EQ(allWeights(rig.filter), weights);  // nothing adapted while frozen
  for (guard = 0; allWeights(rig.filter) == weights && guard < 200; ++guard) rig.run(s.ref, s.mic, rig.next + B);
  EXPECT_NE(allWeights(rig.filter), weights);  // and adaptation resumes
}

TEST(EchoFilter, FarEndPauseUnderrunsOnceAndReprimesInStepWithTheLearnedPath) {
  const int64_t pauseFrom = 8 * kSecond, pauseTo = 9 * kSecond;
  Scene s(11, fiveMsRoom());
  std::fill(s.ref.begin() + pauseFrom, s.ref.begin() + pauseTo, 0.0f);
  s.echo = testing::fftConvolve(s.ref, fiveMsRoom());
  s.remix();

  Rig rig;
  rig.run(s.ref, s.mic, pauseFrom);
  rig.run(s.ref, s.mic, pauseTo, /*refFlows=*/false);  // nothing reaches the ring
  EXPECT_EQ(rig.ring.underruns, 1);
  EXPECT_FALSE(rig.ring.refPrimed);
  rig.run(s.ref, s.mic, static_cast<int64_t>(s.mic.size()));
  EXPECT_TRUE(rig.ring.refPrimed);
  EXPECT_EQ(rig.ring.underruns, 1);
  EXPECT_EQ(rig.ring.skips, 0);

  const double before = reduction(s, rig.out, 6, 8);
  const double resumed = reduction(s, rig.out, 9, 10);
  report("pause.reduction_6_8s_dB", before);
  report("pause.reduction_9_10s_dB", resumed);
  EXPECT_GE(resumed, 20.0);  // no relearning after the re-prime
}

struct PathCase {
  const char* name;
  double delayMs;
  double tailMs;
  int64_t peakPartition;
  double minReductionDb;  // over 10-14 s
};

class EchoFilterPaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(EchoFilterPaths, ConvergesOnFarEndSpeechAndFindsThePeak) {
  const PathCase& c = GetParam();
  const auto rir = testing::roomImpulseResponse(samplesOfMs(c.delayMs), samplesOfMs(c.tailMs), 0.25f, 42);
  Scene s(14, rir);
  Rig rig;
  rig.run(s.ref, s.mic, static_cast<int64_t>(s.mic.size()));

  const double early = reduction(s, rig.out, 0, 2);
  const double late = reduction(s, rig.out, 10, 14);
  report(std::string(c.name) + ".reduction_0_2s_dB", early);
  report(std::string(c.name) + ".reduction_10_14s_dB", late);
  report(std::string(c.name) + ".erleDB", rig.filter.erleDB());
  report(std::string(c.name) + ".peakDelayMs", rig.filter.peakDelayMs());
  EXPECT_GE(late, c.minReductionDb);
  EXPECT_TRUE(rig.filter.converged());
  EXPECT_GT(rig.filter.erleDB(), 10.0f);
  EXPECT_NEAR(rig.filter.peakDelayMs(), static_cast<float>(c.peakPartition) * 256.0f / 48.0f, 0.01f);
  EXPECT_EQ(rig.ring.underruns, 0);
  EXPECT_EQ(rig.ring.skips, 0);
}

INSTANTIATE_TEST_SUITE_P(Rooms, EchoFilterPaths,
                         // A longer path learns more slowly: the echo of each word's end arrives
                         // after the far end has gone quiet, when the filter does not adapt.
                         ::testing::Values(PathCase{"path5ms_tail250ms", 5, 250, 0, 25.0},
                                           PathCase{"path100ms_tail150ms", 100, 150, 18, 18.0},
                                           PathCase{"path252ms_tail3ms", 252, 3, 47, 15.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EchoFilter, ReconvergesAfterTheEchoPathChanges) {
  const auto before = testing::roomImpulseResponse(samplesOfMs(5), samplesOfMs(250), 0.25f, 42);
  const auto after = testing::roomImpulseResponse(samplesOfMs(40), samplesOfMs(200), 0.25f, 43);
  Scene s(20, before);
  const int64_t change = 8 * kSecond;
  const auto echo2 = testing::fftConvolve(s.ref, after);
  std::copy(echo2.begin() + change, echo2.end(), s.echo.begin() + change);
  s.remix();

  Rig rig;
  rig.run(s.ref, s.mic, static_cast<int64_t>(s.mic.size()));
  const double settled = reduction(s, rig.out, 5, 8);
  const double justAfter = reduction(s, rig.out, 8, 9);
  const double again = reduction(s, rig.out, 16, 20);
  report("pathChange.reduction_5_8s_dB", settled);
  report("pathChange.reduction_8_9s_dB", justAfter);
  report("pathChange.reduction_16_20s_dB", again);
  EXPECT_GE(settled, 20.0);
  EXPECT_LT(justAfter, settled - 10.0);  // the change is real
  EXPECT_GE(again, 17.0);  // as fast as from scratch: ~20 dB four seconds in
  EXPECT_NEAR(rig.filter.peakDelayMs(), 7.0f * 256.0f / 48.0f, 0.01f);  // 40 ms lies in partition 7
}

TEST(EchoFilter, DoubleTalkPassesTheNearEndAndFreezesAdaptation) {
  const auto rir = testing::roomImpulseResponse(samplesOfMs(5), samplesOfMs(250), 0.25f, 42);
  Scene s(14, rir);
  const int64_t from = 8 * kSecond, to = 11 * kSecond;
  const auto talk = testing::speechLike(to - from, 77, 0.1f);
  std::copy(talk.begin(), talk.end(), s.nearEnd.begin() + from);
  s.remix();

  Rig rig;
  rig.run(s.ref, s.mic, from);
  // Blocks where the near end is louder than the echo, and how many of them adapted the weights.
  int64_t talkBlocks = 0, adapted = 0;
  while (rig.next < to) {
    const int64_t at = rig.next;
    const bool talking = testing::powerDb(s.nearEnd, at, at + B) > testing::powerDb(s.echo, at, at + B);
    const auto weights = talking ? allWeights(rig.filter) : std::vector<float>();
    rig.run(s.ref, s.mic, at + B);
    if (!talking) continue;
    ++talkBlocks;
    adapted += allWeights(rig.filter) != weights;
  }
  rig.run(s.ref, s.mic, static_cast<int64_t>(s.mic.size()));

  // Near-end level in the output against the near end alone, over its own talk windows.
  double nearEnergy = 0, outEnergy = 0;
  for (int64_t w = from; w + 4800 <= to; w += 4800) {
    if (testing::powerDb(s.nearEnd, w, w + 4800) < -45.0) continue;
    nearEnergy += std::pow(10.0, testing::powerDb(s.nearEnd, w, w + 4800) / 10.0);
    outEnergy += std::pow(10.0, testing::powerDb(rig.out, w, w + 4800) / 10.0);
  }
  const double nearLevel = 10.0 * std::log10(outEnergy / nearEnergy);
  const double before = reduction(s, rig.out, 5, 8);
  const double after = reduction(s, rig.out, 11, 14);
  report("doubleTalk.nearEndInOutput_dB", nearLevel);
  report("doubleTalk.adaptedShareOfTalkBlocks", static_cast<double>(adapted) / static_cast<double>(talkBlocks));
  report("doubleTalk.reduction_5_8s_dB", before);
  report("doubleTalk.reduction_11_14s_dB", after);
  EXPECT_NEAR(nearLevel, 0.0, 6.0);
  EXPECT_GT(talkBlocks, 200);
  EXPECT_LT(adapted, talkBlocks / 10);
  EXPECT_GE(after, before - 6.0);  // the near end did not wreck the learned path
  EXPECT_GE(after, 20.0);
}

}  // namespace
}  // namespace brevanta
