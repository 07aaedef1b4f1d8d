// How many bits the guest camera may use: the nominal bitrate by picture size and frame rate, the budget
// from the host's wish, the gateway's REMB and the speed test, the audio share of a REMB and the room it
// leaves the camera, and the REMB tiers that limit the picture's long edge. Pure functions, shared by both
// ends of the link.
#pragma once

#include <cstdint>

namespace brevanta {

inline constexpr int32_t kMinCameraBitrate = 24'000;
// A REMB above this is nonsense and ignored.
inline constexpr uint32_t kMaxSensibleRemb = 100'000'000;

// Nominal bitrate (bit/s) for a picture of `pixels` at `fps`; codec 0 is HEVC, anything else H.264, which
// gets half as much again.
int32_t nominalCameraBitrate(int64_t pixels, int32_t fps, int64_t codec);
// The nominal bitrate limited by `maxVideoBitrate` (0 or less: no limit).
int32_t cappedNominalBitrate(int32_t width, int32_t height, int32_t fps, int64_t codec, int32_t maxVideoBitrate);

// What the network is known to carry; 0 where nothing is known.
struct CameraNetworkFigures {
  int32_t remoteBudgetBps = 0;  // the host's wish
  int32_t videoBudgetBps = 0;   // the last REMB
  int32_t speedUploadBps = 0;   // the largest speed-test upload reported
  int64_t codec = 0;
};

// The bitrate to give the encoder: nine tenths of the network figure, at most `cap`, at least 24,000.
int32_t encoderBudgetWithCap(int32_t cap, const CameraNetworkFigures& figures);

// The Opus bitrate that goes with a REMB budget.
int32_t audioBitrateForBudget(uint32_t remb);

// What a REMB leaves the camera once audio and an eighth for overhead are taken off. Signed: a small REMB
// leaves a negative room, which must pause the camera rather than wrap to a huge figure.
struct CameraRoom {
  int64_t room = 0;
  bool paused = false;
};
CameraRoom cameraRoomForBudget(uint32_t remb, int32_t audioBps);

// REMB tier 0..3 and the long edge it allows (0: no limit).
int32_t cameraTierForBudget(uint32_t remb);
int32_t adaptiveEdgeForTier(int32_t tier);

}  // namespace brevanta
