// The return road: Opus packets of one subscription in, checked for order and loss, decoded or concealed
// into stereo 48 kHz samples. Used from that subscription's receive thread only, so it has no lock; every
// subscription has a receiver of its own, since two can overlap when the host publishes its feed again.
#pragma once

#include "link/bv_opus_decoder.h"
#include "platform/clock.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brevanta {

class OpusReceiver {
public:
  // Samples are valid only during the call.
  using Output = std::function<void(const float* samples, int32_t frames)>;
  static constexpr int32_t kConcealFrames = 960;
  static constexpr uint16_t kMaxConcealedPackets = 5;
  static constexpr double kLogWindowSeconds = 5.0;

  // `decoder` may be null (it could not be made): every packet is then ignored.
  OpusReceiver(std::unique_ptr<BVOpusDecoder> decoder, std::string label, const Clock& clock = Clock::system());

  void receive(const uint8_t* payload, size_t size, uint16_t sequence, const Output& output);

  struct Counters {
    uint32_t packets = 0, concealed = 0, late = 0;
    float loudest = 0;
  };
  // The current log window's counters.
  Counters counters() const { return _counters; }

private:
  void logWindow();

  std::unique_ptr<BVOpusDecoder> _decoder;
  const std::string _label;
  const Clock& _clock;
  bool _hasSequence = false;
  uint16_t _lastSequence = 0;
  std::vector<float> _buffer;
  Counters _counters;
  double _windowStart = 0;
};

}  // namespace brevanta
