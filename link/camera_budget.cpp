/*
 * Turns picture size, frame rate and network figures into bitrates, a pause decision and a limit
 * on the picture's long edge. cappedNominalBitrate reads the rate table through
 * nominalCameraBitrate, while encoderBudgetWithCap lowers a given cap to what the network figures
 * allow. An audio rate feeds cameraRoomForBudget, and a tier feeds adaptiveEdgeForTier. Nothing
 * here keeps state, so the order of calls does not matter.
 */
#include "link/camera_budget.h"

#include <algorithm>

namespace brevanta {

int32_t nominalCameraBitrate(int64_t pixels, int32_t fps, int64_t codec) {
  static constexpr int64_t kPixelLimits[3] = {921'600, 2'073'600, 3'686'400};
  static constexpr int32_t kRates[4][3] = {{2'000'000, 3'000'000, 4'000'000},
                                           {4'000'000, 6'000'000, 8'000'000},
                                           {8'000'000, 11'000'000, 16'000'000},
                                           {14'000'000, 20'000'000, 28'000'000}};
  // The limits are inclusive: 1280 x 720 is exactly 921,600 pixels and stays in row 0, one pixel
  // more reaches row 1.
  int row = 0;
  while (row < 3 && pixels > kPixelLimits[row]) ++row;
  const int column = fps <= 30 ? 0 : fps <= 60 ? 1 : 2;
  int32_t rate = kRates[row][column];
  if (codec != 0) rate += rate / 2;
  return rate;
}

int32_t cappedNominalBitrate(int32_t width, int32_t height, int32_t fps, int64_t codec, int32_t maxVideoBitrate) {
  // Widened before multiplying so that large sides cannot overflow 32 bits; a negative side counts
  // as 0 pixels and lands in row 0.
  const int64_t pixels = static_cast<int64_t>(std::max(width, 0)) * std::max(height, 0);
  const int32_t nominal = nominalCameraBitrate(pixels, fps, codec);
  return maxVideoBitrate > 0 ? std::min(nominal, maxVideoBitrate) : nominal;
}

int32_t encoderBudgetWithCap(int32_t cap, const CameraNetworkFigures& figures) {
  const int64_t speedShare = figures.speedUploadBps > 0 ? static_cast<int64_t>(figures.speedUploadBps) * 4 / 5 : 0;
  int64_t figure = 0;
  bool fromNetwork = false;
  if (figures.remoteBudgetBps > 0) {
    figure = figures.remoteBudgetBps;
    if (figures.codec != 0) figure += figure / 2;
    fromNetwork = true;
  } else if (figures.videoBudgetBps > 0) {
    figure = figures.videoBudgetBps;
    fromNetwork = true;
  } else if (speedShare > 0) {
    figure = speedShare;
  } else {
    return cap;
  }
  if (fromNetwork && figures.speedUploadBps > 0) {
    // An upload of 1 bit/s gives 1 * 4 / 5 = 0. Returning the cap here keeps such a figure from
    // forcing the result down to the floor.
    if (speedShare == 0) return cap;
    figure = std::min(figure, speedShare);
  }
  const int64_t result = std::min<int64_t>(cap, figure * 9 / 10);
  // The floor is applied last, so it wins even over a cap below 24,000.
  return static_cast<int32_t>(std::max<int64_t>(result, kMinCameraBitrate));
}

int32_t audioBitrateForBudget(uint32_t remb) {
  if (remb < 96'000) return 24'000;
  if (remb < 160'000) return 32'000;
  if (remb < 320'000) return 40'000;
  return 48'000;
}

CameraRoom cameraRoomForBudget(uint32_t remb, int32_t audioBps) {
  CameraRoom result;
  result.room = static_cast<int64_t>(remb) - audioBps - static_cast<int64_t>(remb / 8);
  // The second test pauses below 96,000 even when a small audioBps would leave enough room: 95,999
  // with no audio leaves 84,000.
  result.paused = result.room < 68'000 || remb < 96'000;
  return result;
}

int32_t cameraTierForBudget(uint32_t remb) {
  if (remb >= 2'500'000) return 3;
  if (remb >= 1'200'000) return 2;
  if (remb >= 600'000) return 1;
  return 0;
}

int32_t adaptiveEdgeForTier(int32_t tier) {
  switch (tier) {
    case 0: return 640;
    case 1: return 960;
    case 2: return 1280;
    default: return 0;
  }
}

}  // namespace brevanta
