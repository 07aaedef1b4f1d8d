// Cost of echo control per 10 ms of 48 kHz mono (one far-end frame plus one microphone frame): the
// audio-processing module (AEC3) through its bridge and through the canceller's front, next to the
// canceller's own filter. "core_pct" is the share of one core that real time would take.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/apm/apm_bridge.h"
#include "audio/echo_canceller.h"

namespace {

constexpr int kFrame = 480;
constexpr size_t kSeconds = 4;

struct Signals {
  std::vector<float> far;
  std::vector<float> mic;
};

// Far end: noise with a slow on/off envelope; microphone: its echo 5 ms later at -10 dB plus a faint
// near-end noise, so that both the linear filter and the residual suppression have work to do.
const Signals& signals() {
  static const Signals s = [] {
    Signals out;
    size_t n = kSeconds * 48000;
    out.far.resize(n);
    out.mic.resize(n);
    uint32_t seed = 12345;
    auto next = [&seed] {
      seed = seed * 1664525u + 1013904223u;
      return static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
    };
    for (size_t i = 0; i < n; ++i) {
      float envelope = (i / 9600) % 3 == 2 ? 0.05f : 1.0f;
      out.far[i] = 0.3f * envelope * next();
    }
    for (size_t i = 0; i < n; ++i) {
      float echo = i >= 240 ? 0.316f * out.far[i - 240] : 0.0f;
      out.mic[i] = echo + 0.001f * next();
    }
    return out;
  }();
  return s;
}

// Times the loop itself: Google Benchmark offers no counter that divides the time per iteration by a
// constant.
class CoreShare {
public:
  explicit CoreShare(benchmark::State& state) : state_(state), start_(std::chrono::steady_clock::now()) {}
  ~CoreShare() {
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    if (state_.iterations() > 0) {
      state_.counters["us_per_10ms"] = seconds / static_cast<double>(state_.iterations()) * 1e6;
      state_.counters["core_pct"] = seconds / static_cast<double>(state_.iterations()) / 0.010 * 100.0;
    }
  }

private:
  benchmark::State& state_;
  std::chrono::steady_clock::time_point start_;
};

void BM_ModuleThroughBridge(benchmark::State& state) {
  std::unique_ptr<ApmBridge, decltype(&bvapm_destroy)> owner(bvapm_create(), &bvapm_destroy);
  ApmBridge* bridge = owner.get();
  if (!bridge) {
    state.SkipWithError("the module could not be made");
    return;
  }
  const Signals& s = signals();
  std::vector<float> frame(kFrame);
  size_t at = 0;
  CoreShare share(state);
  for (auto _ : state) {
    bvapm_render(bridge, s.far.data() + at, kFrame);
    std::copy_n(s.mic.data() + at, kFrame, frame.data());
    bvapm_capture(bridge, frame.data(), kFrame);
    benchmark::DoNotOptimize(frame.data());
    at = (at + kFrame) % (s.far.size() - kFrame);
  }
}
BENCHMARK(BM_ModuleThroughBridge);

void runCanceller(benchmark::State& state, bool module) {
  brevanta::EchoDump noDump(false, {});
  brevanta::EchoCanceller::Options options;
  options.allowModule = module;
  options.echoGate = false;
  options.dump = &noDump;
  brevanta::EchoCanceller canceller(48, options);
  if (canceller.usesModule() != module) {
    state.SkipWithError("the module could not be made");
    return;
  }
  canceller.setOn(true);
  const Signals& s = signals();
  std::vector<float> frame(kFrame);
  size_t at = 0;
  CoreShare share(state);
  for (auto _ : state) {
    canceller.feedReference(s.far.data() + at, kFrame);
    std::copy_n(s.mic.data() + at, kFrame, frame.data());
    canceller.processMic(frame.data(), kFrame);
    benchmark::DoNotOptimize(frame.data());
    at = (at + kFrame) % (s.far.size() - kFrame);
  }
}

void BM_CancellerModulePath(benchmark::State& state) { runCanceller(state, true); }
BENCHMARK(BM_CancellerModulePath);

void BM_CancellerOwnFilter(benchmark::State& state) { runCanceller(state, false); }
BENCHMARK(BM_CancellerOwnFilter);

}  // namespace
