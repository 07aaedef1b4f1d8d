/*
 * Finds the level by walking a table sorted from the lowest level to the highest and stopping at
 * the first row whose limits all hold.
 */
#include "platform/h264_profile_level.h"

#include <algorithm>
#include <cmath>

namespace brevanta {

namespace {

struct Level {
  int idc;
  int64_t maxMacroblocksPerSecond;
  int64_t maxFrameMacroblocks;
};

// Table A-1 of H.264, without level 1b.
constexpr Level kLevels[] = {
    {10, 1485, 99},        {11, 3000, 396},       {12, 6000, 396},        {13, 11880, 396},
    {20, 11880, 396},      {21, 19800, 792},      {22, 20250, 1620},      {30, 40500, 1620},
    {31, 108000, 3600},    {32, 216000, 5120},    {40, 245760, 8192},     {41, 245760, 8192},
    {42, 522240, 8704},    {50, 589824, 22080},   {51, 983040, 36864},    {52, 2073600, 36864},
};

}  // namespace

int h264LevelFor(int32_t width, int32_t height, int32_t fps) {
  // Sides round up to whole 16 x 16 macroblocks, and inputs below 1 count as 1: 1920 x 1080 is 120
  // x 68 = 8160, at 30 fps 244,800 a second, which first fits level 4.0.
  const int64_t across = (std::max(width, 1) + 15) / 16;
  const int64_t down = (std::max(height, 1) + 15) / 16;
  const int64_t frame = across * down;
  const int64_t rate = frame * std::max(fps, 1);
  for (const Level& level : kLevels) {
    // Neither side of the picture may exceed sqrt(8 x the frame limit) macroblocks (A.3.1).
    const auto side = static_cast<int64_t>(std::sqrt(8.0 * static_cast<double>(level.maxFrameMacroblocks)));
    if (frame <= level.maxFrameMacroblocks && rate <= level.maxMacroblocksPerSecond && across <= side &&
        down <= side) {
      // Rows 40 and 41 have equal limits, so 41 is never returned.
      return level.idc;
    }
  }
  return kH264MaxLevelIdc;
}

}  // namespace brevanta
