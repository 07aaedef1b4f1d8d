// The speed test against the studio's web service: a download probe and a download sized to take about
// 2.5 s, then the same for the upload, strictly one after the other, each on fresh connections.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/main_queue.h"
#include "platform/settings.h"
#include "session/session_ports.h"

namespace brevanta {

inline constexpr const char* kSpeedTestPath = "/api/brevanta/speedtest";

struct SpeedTestLimits {
  uint64_t downloadProbe = 600'000;
  uint64_t uploadProbe = 300'000;
  uint64_t downloadMin = 1'000'000, downloadMax = 16'000'000;
  uint64_t uploadMin = 500'000, uploadMax = 8'000'000;
  std::chrono::milliseconds transferLimit{15'000};  // a whole transfer, connecting included
  std::chrono::milliseconds stallLimit{8'000};      // a transfer that moves no data
};

// The size of the second transfer: what takes 2.5 s at the probe's rate, within [low, high].
uint64_t sizedTransfer(double probeBps, uint64_t low, uint64_t high);
// Bytes per elapsed time, a transfer under 10 ms counting as 10 ms.
double transferRate(uint64_t bytes, std::chrono::nanoseconds elapsed);

// Runs one test against "<base>/down" and "<base>/up" (base: "https://host[:port]/api/brevanta/speedtest");
// `done` runs on `queue` with (upload, download) bit/s, or none when a probe failed. Every transfer runs
// off the queue's thread; the test's HTTP client goes with the test.
void runSpeedTest(MainQueue& queue, const std::string& base, std::function<void(std::optional<SpeedFigures>)> done,
                  SpeedTestLimits limits = {});

// The test as the session controller runs it: the base address from the service-host setting (a test
// without a valid setting fails at once).
SpeedTester httpSpeedTester(MainQueue& queue, Settings& settings, SpeedTestLimits limits = {});

}  // namespace brevanta
