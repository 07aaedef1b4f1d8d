// Encode and decode cost per frame of both video codecs, with the settings and threads the link uses.
// The reported time of one iteration is the cost of one frame.
#include "link/bv_video_decoder.h"
#include "link/bv_video_encoder.h"
#include "link/video_test_support.h"
#include "platform/hevc_probe.h"

#include <benchmark/benchmark.h>

#include <ctime>
#include <thread>

namespace brevanta {
namespace {

constexpr int kFps = 30;
constexpr int kClipFrames = 30;

struct Size {
  int width, height;
};

Size sizeFor(int64_t index) { return index == 0 ? Size{1280, 720} : Size{1920, 1080}; }

// Bitrates in the range the link gives its camera encoder at these sizes.
int32_t bitrateFor(int64_t kind, Size size) {
  const bool hd = size.width >= 1920;
  if (kind == 0) return hd ? 4'000'000 : 2'500'000;
  return hd ? 6'000'000 : 3'750'000;
}

std::shared_ptr<BVVideoEncoder> linkEncoder(int64_t kind, Size size) {
  return BVVideoEncoder::initWithKind(kind, size.width, size.height, kFps, bitrateFor(kind, size), 2.0, false, 1.5, 0,
                                      false);
}

std::vector<PixelBufferRef> cameraClip(Size size) {
  std::vector<PixelBufferRef> frames;
  for (int i = 0; i < kClipFrames; ++i) frames.push_back(testing::cameraFrame(size.width, size.height, i));
  return frames;
}

void label(benchmark::State& state, int64_t kind, Size size) {
  state.SetLabel(std::string(kind == 0 ? "HEVC " : "H.264 ") + std::to_string(size.width) + "x" +
                 std::to_string(size.height) + ", " + std::to_string(std::thread::hardware_concurrency()) + " cores");
}

// CPU time of every thread of the process: the encoders work on threads of their own, and on a shared
// machine this moves less with the load than the time on the wall does.
double processCpuMilliseconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

// One camera frame (NV12) in, its access unit out: conversion, encoding and Annex-B rewriting. The counter
// cpu_ms is the CPU time of all threads per frame.
void BM_Encode(benchmark::State& state) {
  const int64_t kind = state.range(0);
  const Size size = sizeFor(state.range(1));
  auto encoder = linkEncoder(kind, size);
  if (!encoder) {
    state.SkipWithError("encoder not available");
    return;
  }
  testing::EncodedClip clip;
  clip.attach(*encoder);
  const auto frames = cameraClip(size);
  int64_t i = 0;
  // A new encoder's first frames pay for its start-up; the camera's steady state is what counts.
  for (; i < 5; ++i) {
    encoder->encode(frames[i % kClipFrames], MediaTime{i, kFps});
    encoder->completeFrames();
  }
  const double cpuStart = processCpuMilliseconds();
  for (auto _ : state) {
    encoder->encode(frames[i % kClipFrames], MediaTime{i, kFps});
    encoder->completeFrames();
    ++i;
  }
  state.counters["cpu_ms"] = (processCpuMilliseconds() - cpuStart) / static_cast<double>(state.iterations());
  label(state, kind, size);
}

// One access unit in, its picture out (native format, as for the program picture).
void BM_Decode(benchmark::State& state) {
  const int64_t kind = state.range(0);
  const Size size = sizeFor(state.range(1));
  std::vector<testing::EncodedUnit> units;
  {
    auto encoder = linkEncoder(kind, size);
    if (!encoder) {
      state.SkipWithError("encoder not available");
      return;
    }
    testing::EncodedClip clip;
    clip.attach(*encoder);
    const auto frames = cameraClip(size);
    encoder->requestKeyFrame();
    for (int i = 0; i < kClipFrames; ++i) {
      encoder->encode(frames[i], MediaTime{i, kFps});
      encoder->completeFrames();
    }
    units = clip.units();
  }
  auto decoder = BVVideoDecoder::initWithKind(kind);
  decoder->setNativeOutput(true);
  std::atomic<int64_t> pictures{0};
  decoder->setOnPicture([&](PixelBufferRef, uint32_t) { pictures++; });
  size_t i = 0;
  for (auto _ : state) {
    const auto& u = units[i % units.size()];  // the clip starts with a key frame, so it loops cleanly
    decoder->decodeAnnexB(u.data.data(), u.data.size(), u.timestamp);
    decoder->waitForPictures();
    ++i;
  }
  if (pictures.load() != static_cast<int64_t>(state.iterations())) state.SkipWithError("pictures went missing");
  label(state, kind, size);
}

// The one-time HEVC check that decides the camera codec.
void BM_HevcProbe(benchmark::State& state) {
  bool available = false;
  for (auto _ : state) available = hevcEncodesInRealTime();
  state.SetLabel(available ? "HEVC in real time" : "H.264 only");
}

BENCHMARK(BM_Encode)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Decode)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HevcProbe)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brevanta
