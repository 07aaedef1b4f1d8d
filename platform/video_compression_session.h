// A real-time video encoder session: one worker thread, at most one frame waiting behind the one being
// encoded. A frame submitted while one is already waiting is dropped and counted, so a slow encoder sheds
// frames instead of building latency. An encoder that stops working is reported to the owner once, and the
// session then refuses frames, so that nobody keeps feeding a dead encoder without knowing.
#pragma once

#include "platform/media_time.h"
#include "platform/pixel_buffer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace brevanta {

enum class VideoCodecType { HEVC, H264 };

struct VideoRateControl {
  int32_t bitrate = 0;             // bit/s
  bool constant = false;           // constant bitrate: the limit is the bitrate itself
  int64_t dataRateLimitBytes = 0;  // peak bytes per one-second window in average mode; 0 = none
};

struct VideoCompressionSettings {
  VideoCodecType codec = VideoCodecType::H264;
  int width = 0;
  int height = 0;
  int fps = 30;
  bool tenBit = false;             // HEVC Main10
  int maxKeyFrameInterval = 0;     // frames; 0 = the encoder's own
  double maxKeyFrameIntervalSeconds = 0;
  int priority = 0;                // 1 speed, 2 quality, else neither
  VideoRateControl rate;
};

struct EncodedVideoFrame {
  std::vector<uint8_t> data;  // the access unit as the encoder wrote it (Annex-B)
  MediaTime presentationTime;
  bool keyFrame = false;
};

class VideoEncoderBackend;
using VideoEncoderOpener = std::function<std::unique_ptr<VideoEncoderBackend>(const VideoCompressionSettings&)>;

class VideoCompressionSession {
public:
  // Called on the session's worker thread, with no lock of the session held.
  using Output = std::function<void(EncodedVideoFrame& frame)>;
  // The encoder failed for good (repeated encoder errors, or a reopen that did not open). Called once, on
  // the session's worker thread, with no lock of the session held.
  using Failure = std::function<void()>;

  // Null when the encoder cannot be opened with these settings. An odd width or height is rounded down to
  // even (4:2:0 pictures need even sides); pictures of any size are scaled to it.
  static std::shared_ptr<VideoCompressionSession> create(const VideoCompressionSettings& settings,
                                                         Output output, Failure failure = nullptr);
  // The same with another encoder: `open` makes it at creation and whenever a new bitrate can only be
  // applied by reopening it.
  static std::shared_ptr<VideoCompressionSession> create(const VideoCompressionSettings& settings,
                                                         Output output, Failure failure,
                                                         VideoEncoderOpener open);
  ~VideoCompressionSession();
  VideoCompressionSession(const VideoCompressionSession&) = delete;
  VideoCompressionSession& operator=(const VideoCompressionSession&) = delete;

  // Queues one picture (any format and size: it is converted to the encoder's). False when it was dropped
  // because a frame is already waiting, or the session is invalidated.
  bool encodeFrame(PixelBufferRef picture, MediaTime presentationTime, bool forceKeyFrame);
  // Takes effect on the next frame the worker starts.
  void setRateControl(const VideoRateControl& rate);
  VideoRateControl rateControl() const;
  // Waits until the waiting frame and the one being encoded are delivered.
  void completeFrames();
  // Stops for good; nothing is delivered afterwards. Safe from the output callback.
  void invalidate();

  uint64_t droppedFrames() const;  // refused because the encoder was busy
  uint64_t failedFrames() const;   // conversion or encoder errors
  bool failed() const;             // the encoder failed for good; see Failure
  uint64_t reopens() const;        // times the encoder was reopened to apply a bitrate
  int width() const;               // the encoded size, after rounding
  int height() const;

  // Consecutive encoder errors after which the encoder counts as failed.
  static constexpr int kFailuresBeforeGivingUp = 3;
  // Where a bitrate can only be applied by reopening: at most one reopen in this time, and none for a change
  // smaller than kReopenMinChange of the running bitrate.
  static constexpr int64_t kReopenIntervalNanos = 2'000'000'000;
  static constexpr double kReopenMinChange = 0.15;

  struct Shared;

private:
  VideoCompressionSession() = default;
  std::shared_ptr<Shared> shared_;
};

}  // namespace brevanta
