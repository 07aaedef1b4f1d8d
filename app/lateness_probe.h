// A measure of how freely the interface's thread runs: a 10 ms timer on it whose every lateness (how long
// after its due time it ran) is recorded. Work that blocks the thread shows as lateness.
#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <string>
#include <vector>

namespace brevanta {

class LatenessProbe : public QObject {
  Q_OBJECT
public:
  static constexpr std::chrono::milliseconds kPeriod{10};

  explicit LatenessProbe(QObject* parent = nullptr);
  void start();

  // "probe: N ticks, lateness p50 A ms, p99 B ms, max C ms, interface thread CPU D s, over 50 ms at: ..."
  std::string summary() const;
  const std::vector<double>& latenessMs() const { return lateness_; }

private:
  void tick();

  QTimer timer_;
  std::chrono::steady_clock::time_point started_, due_;
  std::vector<double> lateness_;
  std::vector<double> lateAt_;  // seconds since the start, of each tick over 50 ms late
};

// The q-quantile (0..1) of `values`, 0 when empty.
double quantileOf(std::vector<double> values, double q);

}  // namespace brevanta
