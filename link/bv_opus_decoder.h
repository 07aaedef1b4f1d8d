// One Opus packet in, 48 kHz float samples out; or concealment of a lost packet.
#pragma once

#include <cstdint>
#include <memory>

struct OpusDecoder;

namespace brevanta {

class BVOpusDecoder {
public:
  static constexpr int kSampleRate = 48000;
  static constexpr int kMaxFrames = 5760;  // 120 ms, the longest packet libopus produces
  // The longest valid Opus packet: 48 frames of at most 1,275 bytes and their framing.
  static constexpr uint64_t kMaxPacketBytes = 48 * 1275 + 7 + 2 * 48;

  // Null when libopus refuses the channel count.
  static std::unique_ptr<BVOpusDecoder> initWithChannels(int32_t channels);
  ~BVOpusDecoder();
  BVOpusDecoder(const BVOpusDecoder&) = delete;
  BVOpusDecoder& operator=(const BVOpusDecoder&) = delete;

  int32_t channels() const { return _channels; }
  // Frames decoded into `samples` (room for `capacity` frames); negative on a libopus error, on an empty
  // or oversized packet, or on a negative capacity.
  int32_t decode(const uint8_t* packet, uint64_t size, float* samples, int32_t capacity);
  // Frames of loss concealment written into `samples`; negative for a frame count outside 1..kMaxFrames.
  int32_t conceal(float* samples, int32_t frames);

private:
  BVOpusDecoder(OpusDecoder* dec, int32_t channels) : _dec(dec), _channels(channels) {}

  OpusDecoder* _dec;
  int32_t _channels;
};

}  // namespace brevanta
