// The render thread's cost per 10 ms block (480 frames of 48 kHz stereo): the return ring read into the
// interleaved stream buffer, and the hand-over to the speaker reference, which feeds the echo canceller
// while the application's playback is the reference. "core_pct" is the share of one core in real time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "audio/echo_canceller.h"
#include "audio/return_playback.h"
#include "audio/speaker_reference.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kBlock = 480;

std::vector<float> tone(int64_t frames) {
  std::vector<float> x(static_cast<size_t>(2 * frames));
  for (int64_t i = 0; i < frames; ++i) x[2 * i] = x[2 * i + 1] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  return x;
}

// range(0): frames the writer adds per block (480 = in step, 490 = 2 % fast, so catch-up and trims run);
// range(1): 1 = the speaker reference takes every block into the echo canceller.
void BM_RenderBlock(benchmark::State& state) {
  const int64_t writeFrames = state.range(0);
  const bool withReference = state.range(1) != 0;
  auto playback = std::make_shared<brevanta::ReturnPlayback>();
  brevanta::EchoCanceller echo(48);
  brevanta::MainQueue main;
  std::shared_ptr<brevanta::SpeakerReference> ref;
  if (withReference) {
    brevanta::SpeakerReference::Options options;
    options.main = &main;
    options.simulateSilentTap = false;
    ref = brevanta::SpeakerReference::make(echo, options);
    echo.setOn(true);
    playback->setPlayed([ref](const float* l, const float* r, int64_t n) { ref->feedAppPlayback(l, r, n); });
  }
  const auto in = tone(writeFrames);
  std::vector<float> out(static_cast<size_t>(2 * kBlock));
  for (int i = 0; i < 8; ++i) playback->playReturnAudio(in.data(), writeFrames);
  // The writer's copy (on the link's thread in life) is counted in: pausing the timer costs more than it.
  const auto start = Clock::now();
  for (auto _ : state) {
    playback->playReturnAudio(in.data(), writeFrames);
    playback->renderInterleaved(out.data(), kBlock, 2);
    benchmark::DoNotOptimize(out.data());
  }
  const double spent = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["core_pct"] = 100.0 * spent / (0.010 * static_cast<double>(state.iterations()));
  const auto s = playback->state();
  state.counters["caught_up_frames"] = static_cast<double>(s.caughtUp);
  state.counters["trims"] = static_cast<double>(s.trims);
}

}  // namespace

BENCHMARK(BM_RenderBlock)->Args({480, 0})->Args({490, 0})->Args({480, 1})->Args({490, 1});
