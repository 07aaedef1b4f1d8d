// Camera pictures in, H.265 or H.264 access units out: Annex-B with 4-byte start codes, the parameter sets
// before every key frame, and the presentation time in the 90 kHz RTP clock.
#pragma once

#include "platform/media_time.h"
#include "platform/pixel_buffer.h"
#include "platform/video_compression_session.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace brevanta {

class BVVideoEncoder : public std::enable_shared_from_this<BVVideoEncoder> {
public:
  // Access unit, timestamp (90 kHz), key frame. Called on the encoder's thread.
  using FrameCallback = std::function<void(const std::vector<uint8_t>& data, uint32_t timestamp, bool keyFrame)>;
  // The encoder stopped working for good and delivers nothing more; the owner makes a new one or gives up.
  // Called once, on the encoder's thread.
  using FailureCallback = std::function<void()>;

  // Computed once per process: false when "BREVANTA_FORCE_H264" is set (even empty), else whether HEVC at
  // 1280 x 720 costs at most twice the CPU of H.264 here (measureHevcCost; the figures go to the system log).
  // The trial takes a fraction of a second, so the program starts it early with startHevcProbe; this starts
  // it if need be and waits for it at most 3 s: a trial not done by then (a machine far too busy) decides
  // H.264 for the process.
  static bool hevcEncodingAvailable();
  // Starts the trial on a thread of its own; later calls do nothing.
  static void startHevcProbe();

  // kind 0 = HEVC, anything else H.264. Null when the encoder cannot be made. An odd width or height is
  // rounded down to even.
  static std::shared_ptr<BVVideoEncoder> initWithKind(int64_t kind, int32_t width, int32_t height, int32_t fps,
                                                      int32_t bitrate, double keyFrameSeconds = 4.0,
                                                      bool constantBitrate = false, double peakFactor = 1.5,
                                                      int32_t priority = 0, bool tenBit = false);
  ~BVVideoEncoder();
  BVVideoEncoder(const BVVideoEncoder&) = delete;
  BVVideoEncoder& operator=(const BVVideoEncoder&) = delete;

  void setBitrate(int32_t bps);
  void setPeakFactor(double peak);
  void requestKeyFrame();
  void encode(PixelBufferRef picture, MediaTime presentationTime);
  void invalidate();

  int64_t kind() const { return _kind; }
  FrameCallback onFrame() const;
  void setOnFrame(FrameCallback callback);
  void setOnFailure(FailureCallback callback);
  bool failed() const;

  // What the encoder was set up with, for logs and checks.
  int32_t maxKeyFrameInterval() const { return _keyInterval; }
  double maxKeyFrameIntervalDuration() const { return _keySeconds; }
  VideoRateControl rateControl() const;
  uint64_t droppedFrames() const;  // frames refused while the encoder was busy
  // Waits until submitted frames have been delivered.
  void completeFrames();

private:
  BVVideoEncoder() = default;
  void deliver(const EncodedVideoFrame& frame);
  void reportFailure();
  VideoRateControl rateFor(int32_t bps) const;

  mutable std::mutex _lock;  // guards _forceKey, _onFrame and _session
  std::shared_ptr<VideoCompressionSession> _session;
  int32_t _fps = 0;
  int32_t _bitrate = 0;
  bool _hevc = false;
  bool _constant = false;
  double _peak = 1.5;
  bool _forceKey = false;
  int64_t _kind = 1;
  FrameCallback _onFrame;
  FailureCallback _onFailure;
  int32_t _keyInterval = 0;
  double _keySeconds = 0;
  // Latest parameter sets (VPS, SPS, PPS), used only on the encoder's thread.
  std::vector<uint8_t> _parameterSets[3];
};

}  // namespace brevanta
