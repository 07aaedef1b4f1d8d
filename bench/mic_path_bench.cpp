// Cost of the microphone path per 10 ms block, as a share of one core: the microphone's block converted
// to 48 kHz (when it is not), echo control (with the far end's 10 ms handed over beside it, as the
// microphone thread does for the application's playback), the level meter, the channel scan and the
// interleaving. "core_pct" is the share of one core that real time takes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "audio/echo_canceller.h"
#include "audio/mic_path.h"
#include "platform/clock.h"

namespace {

std::vector<float> noise(size_t n, uint32_t seed, float amp) {
  std::vector<float> x(n);
  for (auto& v : x) {
    seed = seed * 1664525u + 1013904223u;
    v = amp * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
  }
  return x;
}

// args: input rate, channels, 1 = audio-processing module / 0 = own filter
void BM_MicPathBlock(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const int channels = static_cast<int>(state.range(1));
  brevanta::EchoCanceller::Options options;
  options.allowModule = state.range(2) != 0;
  options.echoGate = false;
  brevanta::EchoCanceller echo(48, options);
  echo.setOn(true);
  brevanta::FakeClock clock;
  const auto farEnd = noise(48000, 5, 0.2f);
  size_t farAt = 0;
  brevanta::MicPath::Reports reports;
  reports.level = [](float) {};
  reports.silence = [](bool) {};
  reports.restartWithoutVoiceProcessing = [] {};
  reports.beforeEcho = [&](int64_t n) {
    echo.feedReferenceStereo(farEnd.data() + farAt, farEnd.data() + farAt, n);
    farAt = (farAt + 960) % (farEnd.size() - 2048);
  };
  brevanta::MicPath path(&echo, clock, reports);
  const int64_t frames = static_cast<int64_t>(rate / 100.0);
  const auto mic = noise(static_cast<size_t>(frames * channels * 100), 9, 0.05f);
  int64_t delivered = 0;
  brevanta::MicPath::Deliver deliver = [&](const float*, int64_t n) { delivered += n; };
  size_t block = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    path.handleMicBuffer(mic.data() + (block % 100) * static_cast<size_t>(frames * channels), frames, channels, rate,
                         false, false, &deliver);
    clock.advance(std::chrono::milliseconds(10));
    ++block;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (state.iterations() > 0) {
    state.counters["us_per_10ms"] = seconds / static_cast<double>(state.iterations()) * 1e6;
    state.counters["core_pct"] = seconds / static_cast<double>(state.iterations()) / 0.010 * 100.0;
  }
  benchmark::DoNotOptimize(delivered);
}

}  // namespace

BENCHMARK(BM_MicPathBlock)
    ->ArgNames({"rate", "channels", "module"})
    ->Args({48000, 1, 1})
    ->Args({44100, 2, 1})
    ->Args({16000, 1, 1})
    ->Args({44100, 2, 0})
    ->Unit(benchmark::kMicrosecond);
