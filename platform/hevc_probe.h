// Whether HEVC is worth sending from this machine: a software encoder opens everywhere, but it costs several
// times the CPU of H.264 for a bitrate saving that a live guest rarely needs.
#pragma once

namespace brevanta {

// CPU time of the whole process per 1280 x 720 picture (the camera's usual tier) with the live settings.
struct HevcCost {
  bool opened = false;  // both encoders opened and encoded
  double hevcMsPerFrame = 0;
  double h264MsPerFrame = 0;

  // Within twice the CPU of H.264.
  bool cheap() const { return opened && hevcMsPerFrame <= 2 * h264MsPerFrame; }
};

// Encodes a few frames of a moving picture with both encoders, taking turns so that whatever else the
// process does at the time weighs on both alike, and takes each encoder's median frame. The figures are CPU
// time, not wall clock: a many-core machine finishes an HEVC frame in time while burning a core or more on
// it. Takes a fraction of a second.
HevcCost measureHevcCost();

}  // namespace brevanta
