// Whether this machine can encode HEVC live: a software encoder opens everywhere, but only some machines
// keep up with a camera.
#pragma once

namespace brevanta {

// Opens an HEVC encoder at 1280 x 720 with the live settings and times a few frames of a moving picture;
// true when it opens and the frames take at most half of a 30 fps frame interval on average. Stops early
// once the answer is no; takes well under a second either way.
bool hevcEncodesInRealTime();

}  // namespace brevanta
