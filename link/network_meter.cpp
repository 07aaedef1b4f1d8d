/*
 * Turns running counters into figures for one interval by keeping the previous reading and
 * subtracting it from the new one. One class does this for the link's bytes and pictures, another
 * for the program subscription's counters, and a third moves a bitrate target by picture rate and
 * reception. They share no state: interval, picture rate and reception pass between them only as
 * arguments.
 */
#include "link/network_meter.h"

#include <algorithm>

namespace brevanta {

NetworkMeter::Reading NetworkMeter::measure(uint64_t sent, uint64_t received, double now,
                                            std::atomic<uint64_t>& programFrames) {
  Reading r;
  r.dt = _measured ? now - _lastReadAt : 0;
  // A sum that falls (a subscription went away) adds nothing this time; the totals never fall.
  const uint64_t sentDelta = sent >= _lastSent ? sent - _lastSent : 0;
  const uint64_t receivedDelta = received >= _lastReceived ? received - _lastReceived : 0;
  _sentTotal += sentDelta;
  _receivedTotal += receivedDelta;
  // A very short interval keeps the previous rates, yet its bytes still enter the totals and the
  // baseline below still moves.
  if (r.dt > 0.2) {
    _upload = static_cast<double>(sentDelta) * 8 / r.dt;
    _download = static_cast<double>(receivedDelta) * 8 / r.dt;
  }
  _lastSent = sent;
  _lastReceived = received;
  _lastReadAt = now;
  _measured = true;
  if (r.dt > 0.5) {
    // Reads and zeroes in one atomic step, so a picture counted meanwhile falls to the next
    // measurement.
    r.frames = programFrames.exchange(0);
    r.fps = static_cast<double>(r.frames) / r.dt;
  }
  r.upload = _upload;
  r.download = _download;
  r.sentTotal = _sentTotal;
  r.receivedTotal = _receivedTotal;
  return r;
}

ProgramReception ProgramReceptionMeter::take(const Counts& counts, double dt) {
  ProgramReception r;
  const bool continued = counts.subscription && counts.subscription == _last.subscription &&
                         counts.bytes >= _last.bytes && counts.packets >= _last.packets &&
                         counts.abandoned >= _last.abandoned;
  if (continued && dt > 0) {
    r.bps = static_cast<double>(counts.bytes - _last.bytes) * 8 / dt;
    r.packets = counts.packets - _last.packets;
    r.abandoned = counts.abandoned - _last.abandoned;
  }
  _last = counts;
  return r;
}

ProgramBudget::Step ProgramBudget::update(double fps, double now, const ProgramReception& received) {
  int64_t target = _target;
  if (fps < 0.5) {
    _good = false;
  } else if (fps < 12) {
    target = std::max<int64_t>(static_cast<int64_t>(target * 0.7), 400'000);
  } else if (fps < 22) {
    target = std::max<int64_t>(static_cast<int64_t>(target * 0.9), 600'000);
  } else if (fps <= 27) {
    _good = false;
  } else {
    if (!_good) {
      _good = true;
      _goodAt = now;
    } else if (now - _goodAt >= kGoodSeconds) {
      // _goodAt stays put after a raise, so the next good measurement raises again: 400,000
      // becomes 432,000, then 466,560.
      target = std::min<int64_t>(static_cast<int64_t>(target * 1.08), kCeiling);
    }
  }
  // With 900 packets received and 100 abandoned, 100 * 20 exceeds 1,000 and the program is broken;
  // with 980 and 20, 400 does not.
  const bool broken = received.packets > 0 && (fps < 0.5 || received.abandoned * kBrokenShare >
                                                                   received.packets + received.abandoned);
  if (broken) {
    _good = false;
    if (received.bps > 0) target = std::min(target, static_cast<int64_t>(received.bps));
  }
  target = std::clamp<int64_t>(target, kFloor, kCeiling);
  Step step;
  step.changed = target != _target;
  step.broken = broken;
  _target = static_cast<int32_t>(target);
  step.target = _target;
  return step;
}

}  // namespace brevanta
