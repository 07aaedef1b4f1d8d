// What a received video packet begins, as far as key pictures go.
#pragma once

namespace brevanta::janus {

enum class KeyStart {
  None,
  // The parameter sets that open a key picture's access unit (H.264 SPS, H.265 VPS): what follows is whole
  // without anything before it.
  ParameterSets,
  // The first slice of a key picture: whole only when nothing was lost before it in its access unit, since
  // the parameter sets it is decoded against may have been there.
  Slice,
};

}  // namespace brevanta::janus
