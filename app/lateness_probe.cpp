/*
 * Measures how late a repeating timer fires on its thread and sums that up as text. start()
 * empties the records and arms a single-shot timer, tick() stores how far past its due time it ran
 * and arms the next, and summary() reads the records without changing them.
 */
#include "app/lateness_probe.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace brevanta {

double quantileOf(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  // Nearest rank: for 5 values and q 0.5, ceil(2.5) - 1 gives index 2, the median. At q 0 nothing
  // is taken off, as the unsigned index would wrap.
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(std::ceil(q * values.size())) - (q > 0 ? 1 : 0));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

LatenessProbe::LatenessProbe(QObject* parent) : QObject(parent) {
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, &LatenessProbe::tick);
}

void LatenessProbe::start() {
  lateness_.clear();
  // Room for 65536 ticks, 655 s or more, before the vector must reallocate.
  lateness_.reserve(1 << 16);
  lateAt_.clear();
  started_ = std::chrono::steady_clock::now();
  due_ = started_ + kPeriod;
  timer_.start(kPeriod);
}

void LatenessProbe::tick() {
  const auto now = std::chrono::steady_clock::now();
  lateness_.push_back(std::max(0.0, std::chrono::duration<double, std::milli>(now - due_).count()));
  if (lateness_.back() > 50) lateAt_.push_back(std::chrono::duration<double>(now - started_).count());
  // Each tick is due one period after the last one ran, so one long block counts once, not as a backlog.
  due_ = now + kPeriod;
  timer_.start(kPeriod);
}

std::string LatenessProbe::summary() const {
  // The calling thread's CPU time since that thread began, not since start(), so call this on the
  // interface thread.
  timespec cpu{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
  char text[200];
  std::snprintf(text, sizeof text,
                "probe: %zu ticks, lateness p50 %.1f ms, p99 %.1f ms, max %.1f ms, interface thread CPU %.2f s",
                lateness_.size(), quantileOf(lateness_, 0.5), quantileOf(lateness_, 0.99),
                lateness_.empty() ? 0.0 : *std::max_element(lateness_.begin(), lateness_.end()),
                static_cast<double>(cpu.tv_sec) + cpu.tv_nsec / 1e9);
  std::string line = text;
  if (!lateAt_.empty()) {
    line += ", over 50 ms at";
    for (double at : lateAt_) {
      std::snprintf(text, sizeof text, " %.1f s", at);
      line += text;
    }
  }
  return line;
}

}  // namespace brevanta
