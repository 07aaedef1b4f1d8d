// Cost of the own echo filter per 256-sample block (5.33 ms of 48 kHz audio), and of the echo gate
// per 10 ms chunk; "core_pct" is the share of one core the work takes in real time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>
#include <random>
#include <vector>

#include "audio/echo_filter.h"
#include "audio/echo_gate.h"
#include "platform/fft.h"

namespace {

constexpr int64_t kB = brevanta::EchoFilter::B;

using Clock = std::chrono::steady_clock;

// Time spent over the audio time processed, in percent of one core.
void setCorePct(benchmark::State& state, Clock::time_point start, double audioSecondsPerIteration) {
  const double spent = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["core_pct"] =
      100.0 * spent / (audioSecondsPerIteration * static_cast<double>(state.iterations()));
}

// A far end that never pauses and an echo 10 dB down with a little noise, so that every block runs
// the whole step: estimate, adaptation and the gradient constraint on half the partitions.
void BM_EchoFilterBlock(benchmark::State& state) {
  const int64_t partitions = state.range(0);
  std::mutex refLock;
  brevanta::ReferenceRing ring;
  brevanta::EchoFilter filter(partitions, ring, refLock);

  const int64_t total = 48000 * 4;
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> ref(static_cast<size_t>(total)), mic(static_cast<size_t>(total));
  for (float& s : ref) s = noise(rng);
  for (int64_t i = 0; i < total; ++i) mic[i] = (i >= 300 ? 0.3f * ref[i - 300] : 0.0f) + 0.01f * noise(rng);

  int64_t at = 0, written = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> g(refLock);
      while (written < at + 2 * kB) {
        ring.write(ref.data() + (written % total), kB);
        written += kB;
      }
    }
    filter.processBlock(mic.data() + (at % total));
    benchmark::DoNotOptimize(filter.errBlock().data());
    at += kB;
  }
  setCorePct(state, start, static_cast<double>(kB) / 48000.0);
}
BENCHMARK(BM_EchoFilterBlock)->Arg(48)->Arg(12);

void BM_EchoGateChunk(benchmark::State& state) {
  brevanta::EchoGate gate;
  std::mt19937 rng(2);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> source(480), chunk(480);
  for (float& s : source) s = noise(rng);
  const auto start = Clock::now();
  for (auto _ : state) {
    chunk = source;  // fresh input each time, never decaying into denormals
    gate.feedReference(480, 0.01f);
    gate.process(chunk.data(), 480);
    benchmark::DoNotOptimize(chunk.data());
  }
  setCorePct(state, start, 480.0 / 48000.0);
}
BENCHMARK(BM_EchoGateChunk);

void BM_RealFft512RoundTrip(benchmark::State& state) {
  brevanta::RealFft fft(9);
  std::vector<float> x(512, 0.25f), re(256), im(256);
  for (auto _ : state) {
    const float ny = fft.forward(x.data(), re.data(), im.data());
    fft.inverse(re.data(), im.data(), ny, x.data());
    benchmark::DoNotOptimize(x.data());
  }
}
BENCHMARK(BM_RealFft512RoundTrip);

}  // namespace
