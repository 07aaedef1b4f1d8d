#include "link/opus_sender.h"

#include "link/link_log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace brevanta {

OpusSender::OpusSender(std::unique_ptr<BVOpusEncoder> encoder, std::string label, const Clock& clock)
    : _encoder(std::move(encoder)), _label(std::move(label)), _clock(clock) {
  // Room for a packet's worth plus a typical device block, so steady blocks never allocate.
  _pending.reserve(2 * (kFrames + 2048));
}

void OpusSender::submit(const float* samples, int32_t frames, bool muted, const Send& send) {
  if (!_encoder || frames <= 0 || frames > kMaxBlockFrames || (!muted && !samples)) return;
  const size_t count = static_cast<size_t>(frames) * 2;
  if (muted) {
    _pending.insert(_pending.end(), count, 0.0f);
  } else {
    _pending.insert(_pending.end(), samples, samples + count);
    for (size_t i = 0; i < count; i += 8) _loudest = std::max(_loudest, std::fabs(samples[i]));
  }
  size_t used = 0;
  while (_pending.size() - used >= 2 * kFrames) {
    const int32_t n = _encoder->encodeInto(_pending.data() + used, _packet.data(), static_cast<int32_t>(_packet.size()));
    if (n > 0 && send) send(_packet.data(), static_cast<size_t>(n), _timestamp);
    // A packet the encoder could not make still takes its 20 ms, so the receiver sees the gap.
    _packets += 1;
    _timestamp += kFrames;
    used += 2 * kFrames;
  }
  if (used > 0) _pending.erase(_pending.begin(), _pending.begin() + static_cast<std::ptrdiff_t>(used));
  logWindow();
}

void OpusSender::logWindow() {
  const double now = _clock.nowSeconds();
  if (_windowStart == 0) _windowStart = now;
  if (now - _windowStart < kLogWindowSeconds) return;
  char line[256];
  std::snprintf(line, sizeof line, "BrevantaLink: %s out: %u packets in %.0fs, loudest %.3f", _label.c_str(), _packets,
                now - _windowStart, static_cast<double>(_loudest));
  // Never written here: this is the real-time audio thread.
  LinkSystemLog(line);
  _windowStart = now;
  _packets = 0;
  _loudest = 0;
}

void OpusSender::setBitrate(int32_t bps) {
  if (_encoder) _encoder->setBitrate(bps);
}

int32_t OpusSender::bitrate() const { return _encoder ? _encoder->bitrate() : 0; }

}  // namespace brevanta
