/*
 * Compares the two encoders by giving both the same generated pictures and reading the process's
 * CPU clock around each encode. measureHevcCost() opens one Trial per codec, feeds them in turn
 * and takes the medians; a failure to open or encode ends the run early with `opened` still false.
 */
#include "platform/hevc_probe.h"

#include "platform/test_pattern.h"
#include "platform/video_encoder_backend.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <vector>

namespace brevanta {

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 30;

// x265 works on a pool of its own threads, so the calling thread's CPU time would miss most of it.
int64_t processCpuNanos() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

struct Trial {
  std::unique_ptr<VideoEncoderBackend> encoder;
  PixelBufferRef picture;
  std::vector<int64_t> cpuNanos;

  bool open(VideoCodecType codec) {
    VideoCompressionSettings settings;
    settings.codec = codec;
    settings.width = kWidth;
    settings.height = kHeight;
    settings.fps = kFps;
    settings.maxKeyFrameInterval = 2 * kFps;
    settings.rate.bitrate = 2'500'000;
    // 2,500,000 x 3 / 16 = 468,750 bytes, one and a half times what the bitrate carries in a
    // second.
    settings.rate.dataRateLimitBytes = 2'500'000 * 3 / 16;
    encoder = codec == VideoCodecType::HEVC ? openHevcEncoder(settings) : openH264Encoder(settings);
    if (encoder) picture = PixelBuffer::create(encoder->inputFormat(), kWidth, kHeight);
    return encoder && picture;
  }

  bool encode(int index, bool counted) {
    // Drawn before the clock is read, so that the cost of the pattern stays out of the figure.
    drawTestPattern(*picture, index);
    std::vector<uint8_t> out;
    int64_t outIndex = 0;
    bool key = false;
    const int64_t start = processCpuNanos();
    if (!encoder->encode(*picture, index, false, out, outIndex, key)) return false;
    if (counted) cpuNanos.push_back(processCpuNanos() - start);
    return true;
  }

  // Sorts the samples in place; of five it takes the third, so a single slow picture cannot set
  // the result.
  double medianMs() {
    std::sort(cpuNanos.begin(), cpuNanos.end());
    return cpuNanos.empty() ? 0 : cpuNanos[cpuNanos.size() / 2] / 1e6;
  }
};

}  // namespace

HevcCost measureHevcCost() {
  // The first pictures pay for the encoders' start-up (thread pools, tables) and are not counted.
  constexpr int kWarmUp = 2;
  constexpr int kCounted = 5;
  HevcCost cost;
  Trial hevc, h264;
  if (!hevc.open(VideoCodecType::HEVC) || !h264.open(VideoCodecType::H264)) return cost;
  // Pictures 0 and 1 are the warm-up, 2 to 6 are counted.
  for (int i = 0; i < kWarmUp + kCounted; ++i) {
    if (!h264.encode(i, i >= kWarmUp) || !hevc.encode(i, i >= kWarmUp)) return cost;
  }
  cost.opened = true;
  cost.hevcMsPerFrame = hevc.medianMs();
  cost.h264MsPerFrame = h264.medianMs();
  return cost;
}

}  // namespace brevanta
