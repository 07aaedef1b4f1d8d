// Annex-B access units of the program picture in, pictures out. Parameter sets are taken from the stream
// and the decoder session is rebuilt whenever they change.
// Only whole pictures come out: once the decoder reports a picture damaged (or fails it), the delta frames
// that follow predict from it, so they are neither shown nor, from then on, decoded, until a key frame
// decodes cleanly; the owner is asked for one meanwhile and keeps showing the last good picture.
#pragma once

#include "platform/pixel_buffer.h"
#include "platform/video_decompression_session.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace brevanta {

class BVVideoDecoder : public std::enable_shared_from_this<BVVideoDecoder> {
public:
  using PictureCallback = std::function<void(PixelBufferRef picture, uint32_t timestamp)>;
  using KeyFrameCallback = std::function<void()>;
  static constexpr uint64_t kMaxAccessUnitBytes = 16u << 20;

  // kind 0 = HEVC, anything else H.264.
  static std::shared_ptr<BVVideoDecoder> initWithKind(int64_t kind);
  ~BVVideoDecoder();
  BVVideoDecoder(const BVVideoDecoder&) = delete;
  BVVideoDecoder& operator=(const BVVideoDecoder&) = delete;

  // One access unit (3- or 4-byte start codes). Called from one thread at a time.
  void decodeAnnexB(const uint8_t* bytes, uint64_t size, uint32_t timestamp90k);
  // Stops the decoder for good: drops the callbacks, lets pending pictures finish (they reach no callback)
  // and tears the session down. An access unit still being handled, or one handed in later, builds no new
  // session.
  void invalidate();

  PictureCallback onPicture() const;
  void setOnPicture(PictureCallback callback);
  KeyFrameCallback onNeedKeyFrame() const;
  void setOnNeedKeyFrame(KeyFrameCallback callback);
  bool nativeOutput() const;
  // true: pictures keep the decoder's format (I420, I420_10); false: BGRA.
  void setNativeOutput(bool native);

  struct Statistics {
    int32_t in = 0, out = 0, failed = 0, keys = 0;
  };
  // The counters of the current five-second window.
  Statistics windowStatistics() const;
  // Pictures that failed since the decoder was made (the window above restarts every five seconds).
  int64_t failedFrames() const { return _failedTotal.load(); }
  // Delta frames neither shown nor decoded since the decoder was made, because a picture before them was damaged.
  int64_t heldFrames() const { return _heldTotal.load(); }
  int32_t sessionsBuilt() const { return _sessionsBuilt.load(); }
  // Waits until the access units handed in so far have come out.
  void waitForPictures();

private:
  BVVideoDecoder() = default;
  bool buildSession();
  void teardownSession();
  void handleOutput(int status, PixelBufferRef picture, uint64_t tag);
  void needKeyFrame();
  void reportStatistics();

  bool _hevc = false;
  mutable std::mutex _m;  // guards _session, _invalidated, the callbacks and _nativeOutput
  std::shared_ptr<VideoDecompressionSession> _session;
  // Used only on the decoding thread.
  std::vector<uint8_t> _vps, _sps, _pps;
  double _lastReport = 0;
  std::atomic<int32_t> _failures{0};
  std::atomic<int32_t> _framesIn{0}, _framesOut{0}, _framesFailed{0}, _keys{0};
  std::atomic<int32_t> _sessionsBuilt{0};
  std::atomic<int64_t> _failedTotal{0}, _heldTotal{0};
  // Access units are numbered as they go in. On the decoding thread: the number of the last, of the last
  // key frame, and whether delta frames wait for a key frame.
  uint64_t _serial = 0, _keySerial = 0;
  bool _awaitingKey = true;
  // Written by the output: the number of the last damaged picture, and of the last key picture that came
  // out whole after it. A delta picture shows only when no damage came after that key.
  std::atomic<uint64_t> _damagedAt{0};
  uint64_t _wholeKeyAt = 0;
  bool _nativeOutput = false;
  bool _invalidated = false;
  PictureCallback _onPicture;
  KeyFrameCallback _onNeedKeyFrame;
};

}  // namespace brevanta
