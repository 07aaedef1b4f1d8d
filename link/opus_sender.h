// The microphone road: interleaved stereo 48 kHz blocks of any length in, 20 ms Opus packets out, each
// with its RTP timestamp. Runs on the real-time audio thread: it encodes in place and allocates only when
// a block longer than any before makes the pending samples grow.
#pragma once

#include "link/bv_opus_encoder.h"
#include "platform/clock.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brevanta {

class OpusSender {
public:
  using Send = std::function<void(const uint8_t* packet, size_t size, uint32_t rtpTimestamp)>;
  static constexpr int32_t kFrames = BVOpusEncoder::kFrames;
  // Longer blocks are refused: no audio device hands over a second at once.
  static constexpr int32_t kMaxBlockFrames = 48'000;
  static constexpr double kLogWindowSeconds = 5.0;

  // `encoder` may be null (it could not be made): the sender then sends nothing.
  OpusSender(std::unique_ptr<BVOpusEncoder> encoder, std::string label, const Clock& clock = Clock::system());

  bool hasEncoder() const { return _encoder != nullptr; }
  // One block of `frames` stereo frames; silence of the same length when `muted`. Every finished packet
  // goes to `send`, synchronously. A frame count outside 1..kMaxBlockFrames is refused.
  void submit(const float* samples, int32_t frames, bool muted, const Send& send);
  void setBitrate(int32_t bps);
  int32_t bitrate() const;

  uint32_t timestamp() const { return _timestamp; }
  size_t pendingFrames() const { return _pending.size() / 2; }
  size_t pendingCapacityFrames() const { return _pending.capacity() / 2; }

private:
  void logWindow();

  std::unique_ptr<BVOpusEncoder> _encoder;
  const std::string _label;
  const Clock& _clock;
  std::vector<float> _pending;
  std::array<uint8_t, BVOpusEncoder::kMaxPacketBytes> _packet{};
  uint32_t _timestamp = 0;
  uint32_t _packets = 0;
  float _loudest = 0;
  double _windowStart = 0;
};

}  // namespace brevanta
