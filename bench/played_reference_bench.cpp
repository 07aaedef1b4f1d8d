// The played reference's cost per 10 ms block (480 frames of 48 kHz stereo): the render thread's push and
// the microphone thread's pull, in step (whole frames copied) or with the far end's clock 100 ppm fast,
// once the difference is followed (every frame read between two). "core_pct" is the share of one core
// in real time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "audio/played_reference.h"
#include "platform/clock.h"

namespace {

using Steady = std::chrono::steady_clock;
constexpr int64_t kBlock = 480;

// range(0): the far end's clock against the microphone's, in ppm.
void BM_PlayedReferenceBlock(benchmark::State& state) {
  const double ratio = 1.0 + static_cast<double>(state.range(0)) * 1e-6;
  brevanta::FakeClock clock;
  brevanta::PlayedReference played(2, brevanta::PlayedReference::kPrime, brevanta::PlayedReference::kSettle, &clock);
  std::vector<float> in(2 * kBlock), l(kBlock), r(kBlock);
  for (size_t i = 0; i < in.size(); ++i) in[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  int64_t blocks = 0, pushed = 0;
  const auto step = [&] {
    clock.advance(std::chrono::milliseconds(10));
    const auto due = static_cast<int64_t>(std::floor(static_cast<double>(++blocks * kBlock) * ratio)) + kBlock;
    played.push(in.data(), in.data() + kBlock, due - pushed);
    pushed = due;
    played.pull(l.data(), r.data(), kBlock);
  };
  for (int i = 0; i < 10 * 100; ++i) step();  // 10 s: long enough for the difference to be followed
  if (state.range(0) != 0 && played.rate() == 1.0) state.SkipWithError("the clock difference was not followed");
  const auto start = Steady::now();
  for (auto _ : state) {
    step();
    benchmark::DoNotOptimize(l.data());
  }
  const double spent = std::chrono::duration<double>(Steady::now() - start).count();
  state.counters["core_pct"] = 100.0 * spent / (0.01 * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PlayedReferenceBlock)->Arg(0)->Arg(100);

}  // namespace
