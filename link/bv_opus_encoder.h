// 20 ms of 48 kHz float samples in, one Opus packet out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

struct OpusEncoder;

namespace brevanta {

class BVOpusEncoder {
public:
  static constexpr int kSampleRate = 48000;
  static constexpr int kFrames = 960;  // 20 ms
  static constexpr int kMaxPacketBytes = 1500;

  // Null when libopus refuses the channel count (it takes one or two) or the bitrate.
  static std::unique_ptr<BVOpusEncoder> initWithChannels(int32_t channels, int32_t bitrate);
  ~BVOpusEncoder();
  BVOpusEncoder(const BVOpusEncoder&) = delete;
  BVOpusEncoder& operator=(const BVOpusEncoder&) = delete;

  int32_t channels() const { return _channels; }
  // `samples` holds kFrames frames, interleaved when there are two channels.
  std::optional<std::vector<uint8_t>> encode(const float* samples);
  // The same into `packet` (room for `capacity` bytes), for callers that must not allocate; the packet's
  // length, or 0 when nothing came out.
  int32_t encodeInto(const float* samples, uint8_t* packet, int32_t capacity);
  void setBitrate(int32_t bps);  // bounded into 6,000..510,000
  void setDTX(bool on);
  void setFEC(bool on, int32_t packetLossPercent);

  int32_t bitrate() const;
  int32_t packetLossPercent() const;

private:
  BVOpusEncoder(OpusEncoder* enc, int32_t channels) : _enc(enc), _channels(channels) {}

  OpusEncoder* _enc;
  int32_t _channels;
};

}  // namespace brevanta
