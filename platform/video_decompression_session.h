// A video decoder session on libavcodec's native H.264 / HEVC decoders: one worker thread, low delay,
// slice threads only, at most one access unit waiting. Submitting while one waits blocks until the worker
// takes it: an access unit is never dropped here, since every later picture may refer to it.
#pragma once

#include "platform/pixel_buffer.h"
#include "platform/video_compression_session.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace brevanta {

class VideoDecompressionSession {
public:
  // status 0 with a picture, or a negative error with none (a decoder error, a corrupt picture, or an
  // access unit that gave no picture). Called on the worker thread, with no lock of the session held.
  using Output = std::function<void(int status, PixelBufferRef picture, uint64_t tag)>;

  // `parameterSets` are the stream's VPS/SPS/PPS in Annex-B form. With `nativeOutput` pictures keep the
  // decoder's format (I420 or I420_10); otherwise they are converted to BGRA. Null when it cannot open.
  static std::shared_ptr<VideoDecompressionSession> create(VideoCodecType codec,
                                                           const std::vector<uint8_t>& parameterSets,
                                                           bool nativeOutput, Output output);
  ~VideoDecompressionSession();
  VideoDecompressionSession(const VideoDecompressionSession&) = delete;
  VideoDecompressionSession& operator=(const VideoDecompressionSession&) = delete;

  // The decoder may read this far past an access unit; a caller that reserves it spares a copy.
  static constexpr size_t kInputPadding = 64;

  // Queues one access unit (Annex-B picture data); `tag` comes back with its picture. False once invalidated.
  bool decodeFrame(std::vector<uint8_t> accessUnit, uint64_t tag);
  // Waits until every queued access unit has been delivered.
  void waitForAsynchronousFrames();
  // Stops for good; nothing is delivered afterwards. Safe from the output callback.
  void invalidate();

  struct Shared;

private:
  VideoDecompressionSession() = default;
  std::shared_ptr<Shared> shared_;
};

// Slice threads the decoder uses on this machine.
int videoDecoderThreadCount();

}  // namespace brevanta
