/*
 * Takes packets in sequence order, fills short gaps with concealed blocks and hands each block to
 * the output from one reused buffer, which the next block overwrites. The last sequence number
 * decides whether a packet is late, next in line or follows a loss. Counters gather until a packet
 * arriving after the window's end logs and clears them.
 */
#include "link/opus_receiver.h"

#include "platform/system_log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace brevanta {

OpusReceiver::OpusReceiver(std::unique_ptr<BVOpusDecoder> decoder, std::string label, const Clock& clock)
    : _decoder(std::move(decoder)),
      _label(std::move(label)),
      _clock(clock),
      _buffer(static_cast<size_t>(BVOpusDecoder::kMaxFrames) * 2) {}

void OpusReceiver::receive(const uint8_t* payload, size_t size, uint16_t sequence, const Output& output) {
  if (!_decoder) return;
  // A packet the decoder cannot take counts as lost: the next one conceals it.
  if (!payload || size == 0 || size > BVOpusDecoder::kMaxPacketBytes) return;
  _counters.packets += 1;
  if (_hasSequence) {
    // Wraps at 16 bits: 10 then 12 gives 1, 65535 then 0 gives 0, and a repeated number gives
    // 65,535, which the next test takes as late.
    const uint16_t gap = static_cast<uint16_t>(sequence - _lastSequence - 1);
    if (gap > 32'767) {  // not newer than the last one: late or repeated
      _counters.late += 1;
      logWindow();
      return;
    }
    // A longer gap is not concealed at all; decoding resumes with the packet at hand.
    if (gap >= 1 && gap <= kMaxConcealedPackets) {
      for (uint16_t i = 0; i < gap; ++i) {
        // Must come before the decode below, since the decoder continues from its own last state.
        const int32_t frames = _decoder->conceal(_buffer.data(), kConcealFrames);
        _counters.concealed += 1;
        if (frames > 0 && output) output(_buffer.data(), frames);
      }
    }
  }
  _hasSequence = true;
  _lastSequence = sequence;
  const int32_t frames = _decoder->decode(payload, size, _buffer.data(), BVOpusDecoder::kMaxFrames);
  if (frames > 0) {
    // Samples are interleaved, so a step of 8 looks at the left channel of every fourth frame.
    for (size_t i = 0; i < static_cast<size_t>(frames) * 2; i += 8) {
      _counters.loudest = std::max(_counters.loudest, std::fabs(_buffer[i]));
    }
    if (output) output(_buffer.data(), frames);
  }
  logWindow();
}

void OpusReceiver::logWindow() {
  const double now = _clock.nowSeconds();
  if (_windowStart == 0) _windowStart = now;
  if (now - _windowStart < kLogWindowSeconds) return;
  char line[256];
  std::snprintf(line, sizeof line, "BrevantaLink: %s in: %u packets in %.0fs, %u concealed, %u late, loudest %.3f",
                _label.c_str(), _counters.packets, now - _windowStart, _counters.concealed, _counters.late,
                static_cast<double>(_counters.loudest));
  systemLog(line);
  _windowStart = now;
  _counters = {};
}

}  // namespace brevanta
