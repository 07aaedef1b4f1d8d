// The H.264 profile and levels of this program's streams. Main profile (CABAC, no 8x8 transform): the one
// that receivers decoding in software take beside Baseline, which would lose CABAC's 10-15 % of bitrate.
// A session description is written before the first picture and holds for the whole publication, while the
// picture size and rate change with the network and the host's wishes: so it states the level of the largest
// picture the links send, and each stream declares in its parameter sets the level its own picture needs,
// never more than that.
#pragma once

#include <cstdint>

namespace brevanta {

inline constexpr int kH264ProfileIdc = 77;  // Main
// The highest level of H.264's original table: 4096 x 2160 at 60 fps, or 1920 x 1080 at 120. A guest's camera
// at the top tier is sent at its own size (4K cameras exist), the program at up to 2560 pixels.
inline constexpr int kH264MaxLevelIdc = 52;
// The two above as a session description's profile-level-id: no constraint flags, level 5.2.
inline constexpr const char* kH264ProfileLevelId = "4d0034";

// The lowest level whose frame size and macroblock rate carry `width` x `height` at `fps`; the highest level
// when none does.
int h264LevelFor(int32_t width, int32_t height, int32_t fps);

}  // namespace brevanta
