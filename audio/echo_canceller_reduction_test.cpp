// The canceller's front on the synthetic echo kit: speech-like far end, a room's echo in the microphone,
// measured echo reduction over far-end-only windows.
#include "audio/echo_canceller.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/echo_filter.h"
#include "audio/played_reference.h"
#include "platform/clock.h"
#include "tests/fixtures/echo_kit.h"

namespace brevanta {
namespace {

using testing::kEchoRate;
using testing::samplesOfMs;

constexpr int64_t kChunk = 480;
constexpr int64_t kModuleDelay = EchoCanceller::kMicHold + 479;
constexpr int64_t kFilterDelay = EchoCanceller::kFilterDelay;

EchoDump& noDump() {
  static EchoDump dump(false, {});
  return dump;
}

EchoCanceller::Options options(bool module, bool gate = false) {
  EchoCanceller::Options o;
  o.allowModule = module;
  o.echoGate = gate;
  o.dump = &noDump();
  return o;
}

struct Room {
  std::vector<float> far;
  std::vector<float> echo;
  std::vector<float> mic;
};

// The far end through a room with a 5 ms direct path and a 250 ms tail, plus a faint microphone noise.
Room room(std::vector<float> far) {
  Room r;
  r.far = std::move(far);
  std::vector<float> rir = testing::roomImpulseResponse(samplesOfMs(5), samplesOfMs(250), 0.5f, 21);
  r.echo = testing::fftConvolve(r.far, rir);
  r.mic = testing::mix(r.echo, testing::whiteNoise(static_cast<int64_t>(r.far.size()), 22, 1e-4f));
  return r;
}

// Reference then microphone, chunk by chunk, as the tap and the microphone thread would deliver them.
// `far` and `mic` may differ from the room's clean signals (a test may poison them).
std::vector<float> run(EchoCanceller& canceller, std::span<const float> far, std::span<const float> mic) {
  std::vector<float> out(mic.begin(), mic.end());
  for (size_t at = 0; at < out.size(); at += kChunk) {
    int64_t n = std::min<int64_t>(kChunk, static_cast<int64_t>(out.size() - at));
    canceller.feedReference(far.data() + at, n);
    canceller.processMic(out.data() + at, n);
  }
  return out;
}

double reduction(const Room& r, const std::vector<float>& out, double fromSeconds, double toSeconds,
                 int64_t delay) {
  testing::EchoReduction e = testing::measureEchoReduction(
      r.echo, r.mic, out, {}, static_cast<int64_t>(fromSeconds * kEchoRate),
      static_cast<int64_t>(toSeconds * kEchoRate), delay);
  EXPECT_GE(e.windows, 3) << "too few far-end-only windows to measure";
  return e.db;
}

TEST(EchoCancellerReduction, ModulePathRemovesTheEchoWithinTwoSeconds) {
  Room r = room(testing::speechLike(5 * kEchoRate, 31));
  EchoCanceller canceller(48, options(true));
  ASSERT_TRUE(canceller.usesModule());
  canceller.setOn(true);
  std::vector<float> out = run(canceller, r.far, r.mic);
  EchoStatistics stats = canceller.takeStatistics();
  double db = reduction(r, out, 2.0, 5.0, kModuleDelay);
  double whole = reduction(r, out, 0.0, 5.0, kModuleDelay);
  std::printf("module path: echo reduction %.1f dB over 2-5 s, %.1f dB over 0-5 s "
              "(module's own ERLE statistic %.1f dB, delay %.0f ms; measured in the canceller %.1f dB over %.1f s)\n",
              db, whole, stats.erleDB, stats.peakDelayMs, stats.reductionDB, stats.farEndOnlySeconds);
  EXPECT_GE(db, 30.0);
  // The report's own measurement tells what the module's statistic understates.
  EXPECT_NEAR(stats.reductionDB, whole, 6.0);
  EXPECT_GT(stats.farEndOnlySeconds, 1.0);
  std::printf("%s\n", echoReportLine(stats).c_str());
}

TEST(EchoCancellerReduction, OwnFilterWhenTheModuleIsUnavailable) {
  Room r = room(testing::speechLike(8 * kEchoRate, 32));
  EchoCanceller canceller(48, options(false));
  ASSERT_FALSE(canceller.usesModule());
  canceller.setOn(true);
  std::vector<float> out = run(canceller, r.far, r.mic);
  double db = reduction(r, out, 5.0, 8.0, kFilterDelay);
  std::printf("own filter path: echo reduction %.1f dB over 5-8 s\n", db);
  EXPECT_GE(db, 20.0);
}

// A far-end pause used to leave the module without the near end; the echo then leaked for seconds after
// the far end came back.
TEST(EchoCancellerReduction, NoEchoLeaksAfterAFourSecondFarEndPause) {
  std::vector<float> far = testing::speechLike(3 * kEchoRate, 33);
  far.resize(7 * kEchoRate, 0.0f);
  std::vector<float> again = testing::speechLike(2 * kEchoRate, 34);
  far.insert(far.end(), again.begin(), again.end());
  Room r = room(std::move(far));
  EchoCanceller canceller(48, options(true));
  canceller.setOn(true);
  std::vector<float> out = run(canceller, r.far, r.mic);
  double first = reduction(r, out, 7.0, 7.5, kModuleDelay);
  double after = reduction(r, out, 7.0, 9.0, kModuleDelay);
  std::printf("after a 4 s far-end pause: %.1f dB in the first 500 ms, %.1f dB over 2 s\n", first, after);
  EXPECT_GE(first, 30.0);
  EXPECT_GE(after, 30.0);
}

// One non-finite sample used to make every later module output non-finite.
TEST(EchoCancellerReduction, NonFiniteBurstInEitherStreamLeavesOutputFiniteAndReductionReturns) {
  Room r = room(testing::speechLike(5 * kEchoRate, 35));
  for (bool inReference : {true, false}) {
    SCOPED_TRACE(inReference ? "reference" : "microphone");
    std::vector<float> far = r.far;
    std::vector<float> mic = r.mic;
    std::vector<float>& poisoned = inReference ? far : mic;
    int64_t burst = 2 * kEchoRate;
    const float kinds[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity()};
    for (int64_t i = 0; i < 48; ++i) poisoned[static_cast<size_t>(burst + 7 * i)] = kinds[i % 3];
    EchoCanceller canceller(48, options(true));
    canceller.setOn(true);
    std::vector<float> out = run(canceller, far, mic);
    size_t nonFinite = 0;
    for (float v : out) nonFinite += std::isfinite(v) ? 0 : 1;
    EXPECT_EQ(nonFinite, 0u);
    double db = reduction(r, out, 3.0, 5.0, kModuleDelay);
    std::printf("after a non-finite burst in the %s: echo reduction %.1f dB over 3-5 s\n",
                inReference ? "reference" : "microphone", db);
    EXPECT_GE(db, 30.0);
  }
}

// The gate, when switched on, closes behind the module once the far end has played for over 2 s alone.
TEST(EchoCancellerReduction, EchoGateAttenuatesFurtherOnTheModulePath) {
  Room r = room(testing::speechLike(5 * kEchoRate, 36));
  double db[2];
  for (bool gate : {false, true}) {
    EchoCanceller canceller(48, options(true, gate));
    canceller.setOn(true);
    db[gate] = reduction(r, run(canceller, r.far, r.mic), 3.5, 5.0, kModuleDelay);
  }
  std::printf("module path over 3.5-5 s: %.1f dB without the gate, %.1f dB with it\n", db[0], db[1]);
  EXPECT_GE(db[1], db[0] + 10.0);
}

// The own filter through its front as the machine delivers: the far end in 10 ms chunks (or late bursts,
// or on a clock of its own) ahead of each 10 ms microphone chunk.
std::vector<float> runDelivered(EchoCanceller& canceller, std::span<const float> far, std::span<const float> mic,
                                testing::ReferenceDelivery& delivery) {
  std::vector<float> out(mic.begin(), mic.end());
  int64_t fed = 0;
  for (int64_t at = 0; at < static_cast<int64_t>(out.size()); at += kChunk) {
    const int64_t n = std::min<int64_t>(kChunk, static_cast<int64_t>(out.size()) - at);
    const int64_t due = std::min<int64_t>(delivery.deliveredBy(at + n), static_cast<int64_t>(far.size()));
    if (due > fed) canceller.feedReference(far.data() + fed, due - fed);
    fed = std::max(fed, due);
    canceller.processMic(out.data() + at, n);
  }
  return out;
}

struct DeliveryCase {
  const char* name;
  double delayMs;
  double tailMs;  // 60 dB of decay
  double ppm;
  int64_t burst;
  double minDb;  // over 20-30 s
};

class OwnFilterDelivery : public ::testing::TestWithParam<DeliveryCase> {};

TEST_P(OwnFilterDelivery, KeepsReducingTheEcho) {
  const DeliveryCase& c = GetParam();
  testing::EchoScene scene = testing::echoScene(30.0, c.delayMs, c.tailMs, 0.5f, c.ppm, 51);
  std::vector<float> mic = testing::mix(scene.echo, testing::whiteNoise(30 * kEchoRate, 52, 1e-4f));
  testing::ReferenceDelivery delivery(c.ppm, c.burst, 53);
  EchoCanceller canceller(48, options(false));
  canceller.setOn(true);
  std::vector<float> out = runDelivered(canceller, scene.far, mic, delivery);
  EchoStatistics stats = canceller.takeStatistics();
  testing::EchoReduction e = testing::measureEchoReduction(scene.echo, mic, out, {}, 20 * kEchoRate,
                                                           30 * kEchoRate, kFilterDelay);
  const double whole = testing::measureEchoReduction(scene.echo, mic, out, {}, 0, 30 * kEchoRate, kFilterDelay).db;
  std::printf("own filter, %s: echo reduction %.1f dB over 20-30 s, %.1f dB over 0-30 s; underruns %lld, "
              "skips %lld; measured in the canceller %.1f dB over %.1f s\n",
              c.name, e.db, whole, static_cast<long long>(stats.underruns), static_cast<long long>(stats.skips),
              stats.reductionDB, stats.farEndOnlySeconds);
  EXPECT_GE(e.windows, 20);
  EXPECT_GE(e.db, c.minDb);
  EXPECT_EQ(stats.skips, 0);
  EXPECT_NEAR(stats.reductionDB, whole, 6.0);  // the report's figure follows the truth
}

INSTANTIATE_TEST_SUITE_P(
    Deliveries, OwnFilterDelivery,
    ::testing::Values(DeliveryCase{"delay20ms", 20, 150, 0, 0, 25.0}, DeliveryCase{"delay80ms", 80, 150, 0, 0, 25.0},
                      DeliveryCase{"delay80ms_bursts40ms", 80, 150, 0, 1920, 20.0},
                      DeliveryCase{"delay20ms_plus100ppm", 20, 150, 100, 0, 15.0},
                      DeliveryCase{"delay20ms_minus100ppm", 20, 150, -100, 0, 15.0},
                      // 256 ms of filter hold a 200 ms path with the first 50 ms of its tail: enough for a
                      // tail of 150 ms, not for one of 400 ms.
                      DeliveryCase{"delay200ms", 200, 150, 0, 0, 20.0},
                      DeliveryCase{"delay200ms_tail400ms", 200, 400, 0, 0, 6.0}),
    [](const auto& info) { return std::string(info.param.name); });

// The far end as the engine hands it over: queued in a PlayedReference as it is played, `lead` samples
// before it is heard, in 10 ms chunks just before each pull, or in blocks (cycling through `blocks`), each
// handed over the moment the far end's clock reaches its end; and pulled from there frame for frame with
// each 10 ms of the microphone, so that the canceller sees reference and microphone in step whatever the
// clocks do. `clock` is real time, on which the microphone runs at exactly 48 kHz.
std::vector<float> runThroughPlayedReference(EchoCanceller& canceller, PlayedReference& played, FakeClock& clock,
                                             std::span<const float> far, std::span<const float> mic,
                                             std::span<const int64_t> blocks, int64_t lead, double ppm,
                                             int64_t& wrongSigned) {
  const double ratio = 1.0 + ppm * 1e-6;
  const int64_t start = clock.nowNanos();
  const auto moveTo = [&](double micSample) {
    clock.advance(std::chrono::nanoseconds(start + std::llround(micSample * 1e9 / kEchoRate) - clock.nowNanos()));
  };
  const auto deliver = [&](int64_t from, int64_t to) {
    to = std::min<int64_t>(to, static_cast<int64_t>(far.size()));
    if (to > from) played.push(far.data() + from, far.data() + from, to - from);
  };
  std::vector<float> out(mic.begin(), mic.end()), l(kChunk), r(kChunk);
  int64_t fed = 0;
  size_t next = 0;
  for (int64_t at = 0; at < static_cast<int64_t>(out.size()); at += kChunk) {
    const int64_t n = std::min<int64_t>(kChunk, static_cast<int64_t>(out.size()) - at);
    const auto heard = static_cast<int64_t>(std::floor(static_cast<double>(at + n + lead) * ratio));
    if (blocks.empty()) {
      moveTo(static_cast<double>(at + n));
      deliver(fed, heard);
      fed = heard;
    }
    while (!blocks.empty() && fed + blocks[next] <= heard) {
      moveTo(static_cast<double>(fed + blocks[next]) / ratio - static_cast<double>(lead));
      deliver(fed, fed + blocks[next]);
      fed += blocks[next];
      next = (next + 1) % blocks.size();
    }
    moveTo(static_cast<double>(at + n));
    played.pull(l.data(), r.data(), n);
    const double drift = played.rate() - 1.0;
    wrongSigned += ppm == 0.0 ? drift != 0.0 : drift * ppm < 0.0;
    canceller.feedReferenceStereo(l.data(), r.data(), n);
    canceller.processMic(out.data() + at, n);
  }
  return out;
}

// A far end whose clock runs 100 ppm fast or slow moves the echo path by 4.8 samples a second: within the
// first seconds of reference the canceller must read the far end at its own rate, whether the far end
// reaches it directly on the far end's clock or, as in the engine, through the played reference's queue,
// in even chunks or in bursts of 960 to 4,096 frames. The speech is a seed the constants were never tuned on.
TEST(EchoCancellerReduction, OwnFilterTakesUpAClockDifferenceWithinFiveSeconds) {
  enum class Feed { farClock, playedReference, playedReferenceBursts };
  for (const Feed feed : {Feed::farClock, Feed::playedReference, Feed::playedReferenceBursts}) {
    for (const double ppm : {100.0, -100.0, 0.0}) {
      const char* name = feed == Feed::farClock          ? "by the far end's clock"
                         : feed == Feed::playedReference ? "through the played reference"
                                                         : "through the played reference in bursts";
      SCOPED_TRACE(::testing::Message() << name << ", " << ppm << " ppm");
      testing::EchoScene scene = testing::echoScene(20.0, 20, 150, 0.5f, ppm, 71);
      std::vector<float> mic = testing::mix(scene.echo, testing::whiteNoise(20 * kEchoRate, 72, 1e-4f));
      // In bursts, blocks of 960 to 4,096 frames: the queue is deep enough to hold them, so that no frame
      // comes after its place, and each is played far enough ahead of being heard that the reference is
      // not behind its echo at the places set here.
      const bool bursts = feed == Feed::playedReferenceBursts;
      testing::ReferenceDelivery delivery(ppm, 0, 73);
      const std::vector<int64_t> blocks =
          bursts ? std::vector<int64_t>{960, 4096, 2048, 1440, 3072} : std::vector<int64_t>{};
      const int64_t depth = bursts ? 4800 : PlayedReference::kPrime;
      const int64_t lead = depth + (bursts ? 1000 : kChunk);
      EchoCanceller canceller(48, options(false));
      canceller.setOn(true);
      FakeClock clock;
      PlayedReference played(2, depth, PlayedReference::kSettle, &clock);
      int64_t wrongSigned = 0;
      std::vector<float> out =
          feed == Feed::farClock
              ? runDelivered(canceller, scene.far, mic, delivery)
              : runThroughPlayedReference(canceller, played, clock, scene.far, mic, blocks, lead, ppm, wrongSigned);
      auto db = [&](double from, double to) {
        return testing::measureEchoReduction(scene.echo, mic, out, {}, static_cast<int64_t>(from * kEchoRate),
                                             static_cast<int64_t>(to * kEchoRate), kFilterDelay).db;
      };
      const double early = db(5, 10), later = db(10, 20);
      std::printf("own filter fed %s at %+.0f ppm: echo reduction %.1f dB over 5-10 s, %.1f dB over 10-20 s, "
                  "%.1f dB over 15-20 s",
                  name, ppm, early, later, db(15, 20));
      if (feed != Feed::farClock) {
        std::printf("; queue's rate %+.2f ppm, %lld frames dropped", (played.rate() - 1.0) * 1e6,
                    static_cast<long long>(played.dropped()));
      }
      std::printf("\n");
      // Left to drift, the echo came through with 4 dB taken off over 5-10 s (3.7 dB through the queue).
      EXPECT_GE(early, 15.0);
      EXPECT_GE(later, 20.0);
      EXPECT_EQ(wrongSigned, 0);
      EXPECT_EQ(played.dropped(), 0);
    }
  }
}

// Loud near-end talk over the far end: the filter may mislearn, but what it sends is never louder than
// what the microphone heard, block by block, and never beyond full scale; once the talk ends it cancels again.
TEST(EchoCancellerReduction, OwnFilterInDoubleTalkIsNeverLouderThanTheMicrophone) {
  const int64_t total = 24 * kEchoRate, from = 8 * kEchoRate, to = 16 * kEchoRate;
  testing::EchoScene scene = testing::echoScene(24.0, 20, 150, 0.4f, 0.0, 61);
  std::vector<float> nearEnd(static_cast<size_t>(total), 0.0f);
  const auto talk = testing::speechLike(to - from, 62, 0.05f);
  std::copy(talk.begin(), talk.end(), nearEnd.begin() + from);
  std::vector<float> mic = testing::mix(testing::mix(scene.echo, nearEnd), testing::whiteNoise(total, 63, 1e-4f));
  float micPeak = 0.0f;
  for (float v : mic) micPeak = std::max(micPeak, std::fabs(v));
  ASSERT_LT(micPeak, 1.0f);

  testing::ReferenceDelivery delivery(0.0, 0, 64);
  EchoCanceller canceller(48, options(false));
  canceller.setOn(true);
  std::vector<float> out = runDelivered(canceller, scene.far, mic, delivery);

  constexpr int64_t B = EchoFilter::B;
  int64_t louder = 0;
  float outPeak = 0.0f;
  for (int64_t at = 0; at + B + kFilterDelay <= total; at += B) {
    double in = 0.0, sent = 0.0;
    for (int64_t n = 0; n < B; ++n) {
      in += static_cast<double>(mic[at + n]) * mic[at + n];
      const float o = out[at + n + kFilterDelay];
      sent += static_cast<double>(o) * o;
      outPeak = std::max(outPeak, std::fabs(o));
    }
    louder += sent > in * (1.0 + 1e-5);
  }
  const double before = testing::measureEchoReduction(scene.echo, mic, out, nearEnd, 4 * kEchoRate, from,
                                                      kFilterDelay).db;
  const double after = testing::measureEchoReduction(scene.echo, mic, out, nearEnd, to + 2 * kEchoRate, total,
                                                     kFilterDelay).db;
  double nearIn = 0.0, nearOut = 0.0;
  for (int64_t w = from; w + 4800 <= to; w += 4800) {
    if (testing::powerDb(nearEnd, w, w + 4800) < -40.0) continue;
    nearIn += std::pow(10.0, testing::powerDb(mic, w, w + 4800) / 10.0);
    nearOut += std::pow(10.0, testing::powerDb(out, w + kFilterDelay, w + kFilterDelay + 4800) / 10.0);
  }
  EchoStatistics stats = canceller.takeStatistics();
  std::printf("own filter in double talk: %lld blocks louder than the microphone, output peak %.2f "
              "(microphone %.2f); talk kept at %.1f dB; echo reduction %.1f dB before, %.1f dB after; "
              "measured over far-end-only blocks %.1f dB\n",
              static_cast<long long>(louder), outPeak, micPeak, 10.0 * std::log10(nearOut / nearIn), before,
              after, stats.reductionDB);
  EXPECT_EQ(louder, 0);
  EXPECT_LE(outPeak, 1.0f);
  EXPECT_NEAR(10.0 * std::log10(nearOut / nearIn), 0.0, 3.0);
  EXPECT_GE(before, 20.0);
  EXPECT_GE(after, 12.0);  // still relearning what the talk disturbed (10 dB without the guard)
}

}  // namespace
}  // namespace brevanta
