// Opus cost per 20 ms stereo frame, at the link's bitrates.
#include "link/bv_opus_decoder.h"
#include "link/bv_opus_encoder.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace brevanta {
namespace {

constexpr int kFrames = BVOpusEncoder::kFrames;
constexpr int kBlocks = 50;

// One second of noisy, syllable-shaped stereo sound.
std::vector<float> signal() {
  // The fixed seed gives every run and every benchmark here the same samples, so figures can be
  // compared.
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.f, 0.2f);
  std::vector<float> s(static_cast<size_t>(kFrames) * kBlocks * 2);
  for (size_t i = 0; i < s.size() / 2; ++i) {
    // A 4 Hz sine cut off at zero: of each 12000 frames, 6000 carry sound and 6000 are digital
    // silence. Frame 48000 would start a new period, so going back from the last block to the
    // first joins silence to a rising start, without a jump.
    const float env = static_cast<float>(std::max(0.0, std::sin(2 * M_PI * 4.0 * static_cast<double>(i) / 48000)));
    s[2 * i] = env * noise(rng);
    s[2 * i + 1] = 0.7f * s[2 * i];
  }
  return s;
}

void BM_OpusEncode(benchmark::State& state) {
  auto encoder = BVOpusEncoder::initWithChannels(2, static_cast<int32_t>(state.range(0)));
  const auto input = signal();
  size_t block = 0;
  for (auto _ : state) {
    // The offset counts floats, two per frame: call 51 has block = 50, which wraps to offset 0.
    // The encoder is kept across calls, so its state carries over as in a running stream.
    auto packet = encoder->encode(input.data() + (block++ % kBlocks) * kFrames * 2);
    benchmark::DoNotOptimize(packet);
  }
  state.SetLabel("stereo, " + std::to_string(state.range(0) / 1000) + " kbit/s, per 20 ms frame");
}

void BM_OpusDecode(benchmark::State& state) {
  auto encoder = BVOpusEncoder::initWithChannels(2, static_cast<int32_t>(state.range(0)));
  auto decoder = BVOpusDecoder::initWithChannels(2);
  const auto input = signal();
  std::vector<std::vector<uint8_t>> packets;
  // Encoding happens ahead of the timed loop, and in stream order, because Opus packets build on
  // the state left by those before them.
  for (int b = 0; b < kBlocks; ++b) packets.push_back(*encoder->encode(input.data() + static_cast<size_t>(b) * kFrames * 2));
  std::vector<float> out(static_cast<size_t>(BVOpusDecoder::kMaxFrames) * 2);
  size_t block = 0;
  for (auto _ : state) {
    const auto& p = packets[block++ % kBlocks];
    benchmark::DoNotOptimize(decoder->decode(p.data(), p.size(), out.data(), BVOpusDecoder::kMaxFrames));
  }
  state.SetLabel("stereo, " + std::to_string(state.range(0) / 1000) + " kbit/s, per 20 ms frame");
}

void BM_OpusConceal(benchmark::State& state) {
  auto encoder = BVOpusEncoder::initWithChannels(2, 32000);
  auto decoder = BVOpusDecoder::initWithChannels(2);
  const auto input = signal();
  const auto packet = *encoder->encode(input.data());
  std::vector<float> out(static_cast<size_t>(BVOpusDecoder::kMaxFrames) * 2);
  for (auto _ : state) {
    state.PauseTiming();
    // An untimed good packet comes before each loss, so every timed call conceals a first loss.
    // Without it the losses would run on, and Opus fades a long gap out, which is different work.
    decoder->decode(packet.data(), packet.size(), out.data(), BVOpusDecoder::kMaxFrames);
    state.ResumeTiming();
    benchmark::DoNotOptimize(decoder->conceal(out.data(), kFrames));
  }
  state.SetLabel("stereo, one lost 20 ms packet");
}

BENCHMARK(BM_OpusEncode)->Arg(32000)->Arg(64000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpusDecode)->Arg(32000)->Arg(64000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpusConceal)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brevanta
