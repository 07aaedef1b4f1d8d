#include "platform/hevc_probe.h"

#include "platform/clock.h"
#include "platform/test_pattern.h"
#include "platform/video_encoder_backend.h"

namespace brevanta {

bool hevcEncodesInRealTime() {
  constexpr int kWidth = 1280;
  constexpr int kHeight = 720;
  constexpr int kFps = 30;
  constexpr int kFrames = 8;
  VideoCompressionSettings settings;
  settings.codec = VideoCodecType::HEVC;
  settings.width = kWidth;
  settings.height = kHeight;
  settings.fps = kFps;
  settings.maxKeyFrameInterval = 2 * kFps;
  settings.rate.bitrate = 2'500'000;
  settings.rate.dataRateLimitBytes = 2'500'000 * 3 / 16;
  auto encoder = openHevcEncoder(settings);
  if (!encoder) return false;
  auto picture = PixelBuffer::create(encoder->inputFormat(), kWidth, kHeight);
  if (!picture) return false;
  std::vector<uint8_t> out;
  // Real time with headroom: each frame after the first within half a frame interval on average. The trial
  // stops as soon as that budget is spent, so a slow machine learns its answer as quickly as a fast one.
  const int64_t budgetNanos = static_cast<int64_t>((kFrames - 1) * 0.5e9 / kFps);
  constexpr int64_t kStartUpLimitNanos = 500'000'000;
  int64_t busyNanos = 0;
  for (int i = 0; i < kFrames; ++i) {
    drawTestPattern(*picture, i);
    out.clear();
    int64_t outIndex = 0;
    bool key = false;
    const int64_t start = Clock::system().nowNanos();
    if (!encoder->encode(*picture, i, false, out, outIndex, key)) return false;
    const int64_t spent = Clock::system().nowNanos() - start;
    if (i == 0) {
      // The first frame pays for the encoder's start-up and is not counted, unless it is beyond reason.
      if (spent > kStartUpLimitNanos) return false;
      continue;
    }
    busyNanos += spent;
    if (busyNanos > budgetNanos) return false;
  }
  return true;
}

}  // namespace brevanta
