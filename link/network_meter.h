// The link's network figures, taken every 2 s from the byte counters of its peer connections: upload and
// download rates, byte totals that never fall, and the program's picture rate; and the program budget,
// the bitrate the guest asks of the host's program feed.
#pragma once

#include <atomic>
#include <cstdint>

namespace brevanta {

class NetworkMeter {
public:
  struct Reading {
    double dt = 0;  // seconds since the previous measurement; 0 for the first
    double upload = 0, download = 0;  // bit/s
    uint64_t sentTotal = 0, receivedTotal = 0;
    uint64_t frames = 0;  // program pictures counted in this measurement
    double fps = 0;
  };

  // One measurement at `now` (monotonic seconds) of the byte sums over all connections. Takes the
  // program pictures out of `programFrames` when the interval is long enough to give a rate. Not
  // thread-safe: the owner holds its lock.
  Reading measure(uint64_t sent, uint64_t received, double now, std::atomic<uint64_t>& programFrames);

  double upload() const { return _upload; }
  double download() const { return _download; }
  uint64_t sentTotal() const { return _sentTotal; }
  uint64_t receivedTotal() const { return _receivedTotal; }

private:
  uint64_t _lastSent = 0, _lastReceived = 0;
  double _lastReadAt = 0;
  bool _measured = false;
  uint64_t _sentTotal = 0, _receivedTotal = 0;
  double _upload = 0, _download = 0;
};

// What the program subscription brought in one measurement.
struct ProgramReception {
  double bps = 0;          // on the wire
  uint64_t packets = 0;    // video packets received
  uint64_t abandoned = 0;  // video packets given up for lost
};

// Turns the program subscription's running counters into what one measurement brought. A subscription
// not seen at the previous measurement, or counters that fell (its reorder began again), bring nothing
// that time: they did not count for the whole interval, and a share of an interval would read as a slow
// link.
class ProgramReceptionMeter {
public:
  struct Counts {
    const void* subscription = nullptr;
    uint64_t bytes = 0, packets = 0, abandoned = 0;
  };
  ProgramReception take(const Counts& counts, double dt);

private:
  Counts _last;
};

// Falls when program pictures arrive slowly, rises by 8 % a step once they have arrived smoothly for 6 s.
// A measurement in which the program arrived but no whole picture came of it, or in which many of its
// packets were given up for lost, takes the budget down to what arrived at once: stepping down from far
// above what the host sends leaves the loss breaking nearly every picture for seconds before the request
// reaches the host's rate.
class ProgramBudget {
public:
  static constexpr int32_t kStart = 4'000'000;
  static constexpr int32_t kFloor = 400'000;
  static constexpr int32_t kCeiling = 4'000'000;
  static constexpr double kGoodSeconds = 6.0;

  struct Step {
    int32_t target = kStart;
    bool changed = false;
    bool broken = false;  // the program arrived but came to no whole picture, or lost many packets
  };
  // More than one packet in this many given up breaks most pictures that span several packets.
  static constexpr uint64_t kBrokenShare = 20;

  // One measurement's received picture rate at `now` (monotonic seconds), and what the program
  // subscription brought in it.
  Step update(double fps, double now, const ProgramReception& received = {});
  int32_t target() const { return _target; }

private:
  int32_t _target = kStart;
  double _goodAt = 0;
  bool _good = false;
};

}  // namespace brevanta
