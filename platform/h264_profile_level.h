// What every H.264 stream of this program declares in its sequence parameter sets, whatever its picture size
// or speed preset: High profile, no constraint flags, level 5.1 (up to 4096 x 2304 at 30 fps). Fixed, so that
// a session description written before the encoder exists can state exactly what the encoder will send.
#pragma once

namespace brevanta {

inline constexpr int kH264ProfileIdc = 100;
inline constexpr int kH264LevelIdc = 51;
// The three bytes above as a session description's profile-level-id.
inline constexpr const char* kH264ProfileLevelId = "640033";

}  // namespace brevanta
