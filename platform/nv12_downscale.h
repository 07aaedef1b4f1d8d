// Shrinks 8-bit NV12 pictures to a smaller NV12 size with a triangle filter whose reach grows with the
// ratio (the camera's 1080p to the sender's 720p and smaller). libswscale's NV12 path filters the
// interleaved chroma in plain C and costs several times as much for the same filter.
#pragma once

#include "platform/pixel_buffer.h"

#include <cstdint>
#include <vector>

namespace brevanta {

class Nv12Downscaler {
public:
  // Which code does the work: the widest vector instructions this CPU has, those every CPU of its kind
  // has (SSE2 on x86-64), or none. All three give the same bytes; tests hold them to it.
  enum class Path { Fastest, Baseline, Portable };

  explicit Nv12Downscaler(Path path = Path::Fastest) : path_(path) {}

  // True when `src` can be brought to `dst` here: both NV12 and dst no larger than src on either side.
  static bool handles(const PixelBuffer& src, const PixelBuffer& dst);

  // Fills dst from src; false when handles() is false. Filter tables and scratch rows are kept and only
  // rebuilt when the sizes change, so a steady stream allocates nothing. Not thread-safe.
  bool scale(const PixelBuffer& src, PixelBuffer& dst);

  // Where each output sample reads along one axis: `taps` consecutive source samples from `first`, with
  // fixed-point weights that add up to the axis's unit.
  struct Axis {
    int taps = 0;
    bool identity = false;        // same size: samples pass unchanged
    std::vector<int32_t> first;   // per output sample, padded to whole groups of outputs
    std::vector<int16_t> weight;  // per output sample `taps` weights (layout chosen by the pass using it)
    // Four-tap windows whose four outputs lie within 16 samples (ratios up to 2), for byte shuffles:
    // per output its window's place from its group's first sample, and its weights as bytes.
    bool grouped = false;
    std::vector<uint8_t> groupShuffle;
    std::vector<int8_t> groupWeight;
  };

private:
  void rebuild(int srcWidth, int srcHeight, int dstWidth, int dstHeight);

  Path path_;
  int srcWidth_ = 0, srcHeight_ = 0, dstWidth_ = 0, dstHeight_ = 0;
  Axis lumaRows_, lumaColumns_, chromaRows_, chromaColumns_;
  std::vector<uint8_t> lumaLine_, cbLine_, crLine_;  // one vertically filtered source row
  std::vector<uint16_t> rowSums_;
};

}  // namespace brevanta
