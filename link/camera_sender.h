// The guest's camera road and the decisions that make it fit the network: every camera picture is scaled
// to the current long edge, given a strictly increasing time and encoded; the encoder's bitrate follows
// the host's wishes, the gateway's REMB and the speed test; REMB tiers lower the picture size; a budget
// too small for a picture pauses the camera; while muted, black pictures go out every 200 ms.
//
// Threads: pictures arrive on the camera queue, REMB on a peer-connection thread, wishes on the Janus
// event thread, black pictures on the link's queue (its 200 ms timer calls sendBlackFrame). One recursive lock (the encoder lock) serialises them;
// it is recursive because a quality wish asks for a key frame while holding it.
#pragma once

#include "link/camera_encoder.h"
#include "link/camera_scaler.h"
#include "link/camera_tier.h"
#include "link/feed_display.h"
#include "platform/clock.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace brevanta {

class CameraSender {
public:
  static constexpr PictureSize kBlackFrameDefaultSize{1280, 720};

  // `output` receives every access unit, on the encoder's thread. Camera times and black-frame times are
  // both on `clock`.
  static std::shared_ptr<CameraSender> create(CameraEncoderFactory factory, CameraEncoder::Output output,
                                              const Clock& clock = Clock::system());
  ~CameraSender();
  CameraSender(const CameraSender&) = delete;
  CameraSender& operator=(const CameraSender&) = delete;

  // Settings from the link's owner. They live in `controls`, which the owner may share with the sender
  // (bindControls) so that its own setters reach the camera road directly.
  struct Controls {
    std::atomic<int64_t>* codec;             // 0 HEVC, 1 H.264
    std::atomic<int32_t>* videoFPS;
    std::atomic<int32_t>* maxVideoBitrate;   // 0 or less: no cap; an encoder wish writes it
    std::atomic<int32_t>* defaultMaxBitrate; // the cap at the link's start, for a wish without a bitrate
    std::atomic<int32_t>* speedUploadBps;    // the largest speed-test upload reported
    std::atomic<bool>* videoMuted;
  };
  // Before any other call.
  void bindControls(const Controls& controls) { _controls = controls; }
  void setCodec(int64_t codec) { *_controls.codec = codec; }
  int64_t codec() const { return *_controls.codec; }
  void setVideoFPS(int32_t fps) { *_controls.videoFPS = fps; }
  void setMaxVideoBitrate(int32_t bps) { *_controls.maxVideoBitrate = bps; }
  int32_t maxVideoBitrate() const { return *_controls.maxVideoBitrate; }
  void keepDefaultMaxBitrate() { *_controls.defaultMaxBitrate = _controls.maxVideoBitrate->load(); }
  void setSpeedUploadBps(int32_t bps) { *_controls.speedUploadBps = bps; }

  // One camera picture; `time` is on the sender's clock.
  void submitVideo(const PixelBufferRef& picture, MediaTime time);
  // Stores the mute; on a change asks for a key frame. The owner sends the black pictures.
  void setVideoMuted(bool muted);
  bool videoMuted() const { return *_controls.videoMuted; }
  // After the mute changed elsewhere: a key frame, so the first picture after the switch is whole.
  void requestKeyFrameForSwitch();
  // One black picture, when the camera is muted and not paused (every 200 ms while muted).
  void sendBlackFrame();
  // Answered by the next picture: a receiver whose key picture broke on the way needs the next one at once,
  // and the receivers pace their own requests. Requests within one frame interval are one.
  void requestKeyFrameNow();
  // A REMB figure (bit/s). The caller sets the microphone's Opus bitrate (audioBitrateForBudget) first.
  void applyVideoBudget(uint32_t remb);
  int32_t encoderBudgetWithCap(int32_t cap);
  void applyQualityWish(const QualityWish& wish);
  void applyEncoderWish(const EncoderWish& wish);
  MediaTime forwardTime(MediaTime t);
  // Ends the road for good: no encoder is made afterwards, whatever arrives.
  void stop();

  // A consistent view for logs and tests.
  struct Snapshot {
    bool hasEncoder = false;
    PictureSize encoderSize;
    int32_t encoderFPS = 0;
    bool encoderConstant = false;
    int32_t encoderBitrate = 0;  // what the encoder was made with or set to last
    int32_t videoBudgetBps = 0;
    uint64_t rembCount = 0;      // REMB figures taken so far
    int32_t adaptiveEdge = 0;
    int32_t remoteEdge = 0;
    int32_t remoteBudgetBps = 0;
    int32_t tier = 3;
    bool suspended = false;
  };
  Snapshot snapshot() const;

private:
  CameraSender(CameraEncoderFactory factory, CameraEncoder::Output output, const Clock& clock);
  // The caller holds the encoder lock.
  bool prepareEncoderLocked(int32_t width, int32_t height);
  void dropEncoderLocked();
  void setBitrateLocked(int32_t bps);
  int32_t encoderBudgetLocked(int32_t cap) const;
  int32_t cappedNominalLocked() const;

  const CameraEncoderFactory _factory;
  const CameraEncoder::Output _output;
  const Clock& _clock;

  std::atomic<int64_t> _codec{0};
  std::atomic<int32_t> _videoFPS{30};
  std::atomic<int32_t> _maxVideoBitrate{8'000'000};
  std::atomic<int32_t> _defaultMaxBitrate{0};
  std::atomic<int32_t> _speedUploadBps{0};
  std::atomic<bool> _videoMuted{false};
  Controls _controls{&_codec, &_videoFPS, &_maxVideoBitrate, &_defaultMaxBitrate, &_speedUploadBps, &_videoMuted};
  std::atomic<bool> _stopped{false};

  mutable std::recursive_mutex _encoderLock;
  std::shared_ptr<CameraEncoder> _encoder;
  PictureSize _encoderSize;
  int32_t _encoderFPS = 0;
  int64_t _encoderCodec = -1;  // the codec the encoder was made for; the link may settle it after frames began
  MediaTime _lastPTS;
  EncoderWish _wish;
  bool _encoderConstant = false;
  int32_t _encoderBitrate = 0;
  int32_t _videoBudgetBps = 0;
  uint64_t _rembCount = 0;
  int32_t _adaptiveEdge = 0;
  QualityWish _quality;
  int32_t _remoteEdge = 0;
  int32_t _remoteBudgetBps = 0;
  CameraTier _tier;
  bool _videoSuspended = false;
  CameraScaler _scaler;

  std::mutex _keyM;
  double _lastKeyRequestAt = -1e9;
};

}  // namespace brevanta
