/*
 * Wraps a libopus decoder, checking arguments before each call so that bad input returns
 * OPUS_BAD_ARG and leaves the decoder's state untouched.
 */
#include "link/bv_opus_decoder.h"

#include <opus/opus.h>

namespace brevanta {

std::unique_ptr<BVOpusDecoder> BVOpusDecoder::initWithChannels(int32_t channels) {
  int error = OPUS_OK;
  OpusDecoder* dec = opus_decoder_create(kSampleRate, channels, &error);
  if (error != OPUS_OK || !dec) return nullptr;
  return std::unique_ptr<BVOpusDecoder>(new BVOpusDecoder(dec, channels));
}

BVOpusDecoder::~BVOpusDecoder() { opus_decoder_destroy(_dec); }

int32_t BVOpusDecoder::decode(const uint8_t* packet, uint64_t size, float* samples, int32_t capacity) {
  // The size comes off the network: a 64-bit length must not wrap into a small 32-bit one.
  if (!_dec || !packet || !samples || size == 0 || size > kMaxPacketBytes || capacity <= 0) return OPUS_BAD_ARG;
  // The last 0 asks for normal decoding, not for recovery of an earlier packet from FEC data.
  return opus_decode_float(_dec, packet, static_cast<opus_int32>(size), samples, capacity, 0);
}

int32_t BVOpusDecoder::conceal(float* samples, int32_t frames) {
  if (!_dec || !samples || frames <= 0 || frames > kMaxFrames) return OPUS_BAD_ARG;
  // A null packet tells libopus to conceal; it expects a frame count in multiples of 2.5 ms, which
  // is 120 frames.
  return opus_decode_float(_dec, nullptr, 0, samples, frames, 0);
}

}  // namespace brevanta
