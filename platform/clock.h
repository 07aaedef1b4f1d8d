// The one monotonic clock that every interval and timeout in the program uses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace brevanta {

class Clock {
public:
  virtual ~Clock() = default;
  // Nanoseconds since an arbitrary fixed origin; never goes backwards.
  virtual int64_t nowNanos() const = 0;
  double nowSeconds() const { return static_cast<double>(nowNanos()) * 1e-9; }

  // The process-wide steady clock.
  static Clock& system();
};

class SteadyClock final : public Clock {
public:
  int64_t nowNanos() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

// A clock that moves only when told to; for tests.
class FakeClock final : public Clock {
public:
  explicit FakeClock(int64_t startNanos = 1'000'000'000) : now_(startNanos) {}
  int64_t nowNanos() const override { return now_.load(std::memory_order_acquire); }
  void advance(std::chrono::nanoseconds d) { now_.fetch_add(d.count(), std::memory_order_acq_rel); }
  void advanceSeconds(double s) { advance(std::chrono::nanoseconds(static_cast<int64_t>(s * 1e9))); }

private:
  std::atomic<int64_t> now_;
};

}  // namespace brevanta
