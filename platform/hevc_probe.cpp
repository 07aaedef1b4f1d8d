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
  int64_t busyNanos = 0;
  for (int i = 0; i < kFrames; ++i) {
    drawTestPattern(*picture, i);
    out.clear();
    int64_t outIndex = 0;
    bool key = false;
    const int64_t start = Clock::system().nowNanos();
    if (!encoder->encode(*picture, i, false, out, outIndex, key)) return false;
    // The first frame pays for the encoder's start-up.
    if (i > 0) busyNanos += Clock::system().nowNanos() - start;
  }
  const double meanSeconds = static_cast<double>(busyNanos) * 1e-9 / (kFrames - 1);
  return meanSeconds <= 0.5 / kFps;
}

}  // namespace brevanta
