/*
 * Wraps a libopus encoder for fixed 20 ms blocks. The factory creates and tunes it, the setters
 * adjust it between packets, and both encode calls share one path that reports failure as no
 * packet.
 */
#include "link/bv_opus_encoder.h"

#include <opus/opus.h>

#include <algorithm>

namespace brevanta {

std::unique_ptr<BVOpusEncoder> BVOpusEncoder::initWithChannels(int32_t channels, int32_t bitrate) {
  int error = OPUS_OK;
  OpusEncoder* enc = opus_encoder_create(kSampleRate, channels, OPUS_APPLICATION_AUDIO, &error);
  if (error != OPUS_OK || !enc) return nullptr;
  // Takes ownership before the settings, so the encoder is freed on every way out from here.
  std::unique_ptr<BVOpusEncoder> encoder(new BVOpusEncoder(enc, channels));
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate));
  opus_encoder_ctl(enc, OPUS_SET_VBR(1));
  opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(9));
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(5));
  opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_AUTO));
  return encoder;
}

BVOpusEncoder::~BVOpusEncoder() { opus_encoder_destroy(_enc); }

std::optional<std::vector<uint8_t>> BVOpusEncoder::encode(const float* samples) {
  std::vector<uint8_t> packet(kMaxPacketBytes);
  // Encodes into a full-size buffer, which is then cut to the real length.
  const int32_t n = encodeInto(samples, packet.data(), kMaxPacketBytes);
  if (n <= 0) return std::nullopt;
  packet.resize(static_cast<size_t>(n));
  return packet;
}

int32_t BVOpusEncoder::encodeInto(const float* samples, uint8_t* packet, int32_t capacity) {
  if (!_enc || !samples || !packet || capacity <= 0) return 0;
  // Reads 960 samples per channel. A negative libopus error becomes 0, so callers test a single
  // value.
  const opus_int32 n = opus_encode_float(_enc, samples, kFrames, packet, std::min(capacity, kMaxPacketBytes));
  return n > 0 ? n : 0;
}

void BVOpusEncoder::setBitrate(int32_t bps) {
  if (!_enc) return;
  // 1,000 becomes 6,000 and 600,000 becomes 510,000. At that top rate 20 ms averages 1,275 bytes,
  // within kMaxPacketBytes.
  opus_encoder_ctl(_enc, OPUS_SET_BITRATE(std::clamp(bps, 6000, 510000)));
}

void BVOpusEncoder::setDTX(bool on) {
  if (!_enc) return;
  opus_encoder_ctl(_enc, OPUS_SET_DTX(on ? 1 : 0));
}

void BVOpusEncoder::setFEC(bool on, int32_t packetLossPercent) {
  if (!_enc) return;
  opus_encoder_ctl(_enc, OPUS_SET_INBAND_FEC(on ? 1 : 0));
  // The expected loss guides how much redundancy FEC adds; 150 is cut to 100.
  opus_encoder_ctl(_enc, OPUS_SET_PACKET_LOSS_PERC(std::clamp(packetLossPercent, 0, 100)));
}

int32_t BVOpusEncoder::bitrate() const {
  opus_int32 value = 0;
  if (_enc) opus_encoder_ctl(_enc, OPUS_GET_BITRATE(&value));
  return value;
}

int32_t BVOpusEncoder::packetLossPercent() const {
  opus_int32 value = 0;
  if (_enc) opus_encoder_ctl(_enc, OPUS_GET_PACKET_LOSS_PERC(&value));
  return value;
}

}  // namespace brevanta
