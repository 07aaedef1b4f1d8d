/*
 * Measures the connection with four HTTP transfers in a chain: each completion starts the next,
 * and a probe's rate sets the size of the transfer after it. A failed probe ends the test with no
 * figures, while a failed sized transfer falls back to its probe's rate. The run is owned by its
 * own callbacks, so nobody outside has to hold it. The queue, and for the tester made from
 * settings also the settings, must outlive the test.
 */
#include "session/speed_tester.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "platform/http_client.h"
#include "session/service_host.h"

namespace brevanta {
namespace {

// A download may bring a little more than it asked for (the service rounds to its chunks); beyond that the
// transfer is cut rather than left to run for the whole limit.
uint64_t downloadCap(uint64_t asked) { return asked + asked / 4 + 65'536; }

// Must be held by a shared_ptr before begin() is called, since shared_from_this() needs an owner.
class SpeedRun : public std::enable_shared_from_this<SpeedRun> {
public:
  SpeedRun(MainQueue& queue, std::string base, std::function<void(std::optional<SpeedFigures>)> done,
           SpeedTestLimits limits)
      : queue_(queue), base_(std::move(base)), done_(std::move(done)), limits_(limits),
        http_(std::make_unique<HttpClient>(queue)) {}

  void begin() {
    auto self = shared_from_this();
    download(limits_.downloadProbe, [self](std::optional<double> probe) {
      if (!probe) return self->finish(std::nullopt);
      // A probe of 9.6 Mbit/s asks for 9,600,000 * 2.5 / 8 = 3,000,000 bytes.
      const uint64_t n = sizedTransfer(*probe, self->limits_.downloadMin, self->limits_.downloadMax);
      self->download(n, [self, probe](std::optional<double> sized) {
        const double down = sized.value_or(*probe);
        self->upload(self->limits_.uploadProbe, [self, down](std::optional<double> upProbe) {
          if (!upProbe) return self->finish(std::nullopt);
          const uint64_t n = sizedTransfer(*upProbe, self->limits_.uploadMin, self->limits_.uploadMax);
          self->upload(n, [self, down, upProbe](std::optional<double> sizedUp) {
            self->finish(SpeedFigures{sizedUp.value_or(*upProbe), down});
          });
        });
      });
    });
  }

private:
  using Step = std::function<void(std::optional<double>)>;

  HttpRequest request(std::string method, std::string url) const {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.timeout = limits_.transferLimit;
    r.stallTimeout = limits_.stallLimit;
    r.countBodyOnly = true;
    return r;
  }

  void download(uint64_t n, Step next) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // The time in `t` makes the address differ between requests, so a cache on the way does not
    // answer with a stored copy.
    HttpRequest r = request("GET", base_ + "/down?bytes=" + std::to_string(n) + "&t=" + std::to_string(ms));
    r.headers = {{"Accept", "application/json"}};
    // For the 600,000-byte probe the cap is 600,000 + 150,000 + 65,536 = 815,536 bytes.
    r.maxResponseBytes = downloadCap(n);
    http_->send(std::move(r), [next = std::move(next)](HttpResponse response) {
      // An empty 200 counts as a failure, since it would otherwise pass as a measured rate of 0.
      if (response.transportFailed() || response.status != 200 || response.bodyBytes == 0) return next(std::nullopt);
      next(transferRate(response.bodyBytes, response.elapsed));
    });
  }

  void upload(uint64_t n, Step next) {
    HttpRequest r = request("POST", base_ + "/up");
    r.headers = {{"Content-Type", "application/octet-stream"}, {"Accept", "application/json"}};
    r.fillerBytes = n;
    http_->send(std::move(r), [n, next = std::move(next)](HttpResponse response) {
      if (response.transportFailed() || response.status != 200) return next(std::nullopt);
      // The rate uses the bytes sent; the response's own body says nothing about the upload.
      next(transferRate(n, response.elapsed));
    });
  }

  // Ends the run: `http_` is empty afterwards, so no transfer may be started after this call.
  void finish(std::optional<SpeedFigures> figures) {
    // The client is let go in a task of its own: this runs inside one of its completions.
    queue_.post([client = std::shared_ptr<HttpClient>(std::move(http_))] {});
    if (auto done = std::exchange(done_, nullptr)) done(figures);
  }

  MainQueue& queue_;
  const std::string base_;
  std::function<void(std::optional<SpeedFigures>)> done_;
  const SpeedTestLimits limits_;
  std::unique_ptr<HttpClient> http_;
};

}  // namespace

uint64_t sizedTransfer(double probeBps, uint64_t low, uint64_t high) {
  double n = probeBps * 2.5 / 8.0;
  // Written as a negated >= because every comparison with NaN is false, so NaN takes the lower
  // bound.
  if (!(n >= static_cast<double>(low))) n = static_cast<double>(low);  // NaN included
  // Must come before the cast: converting a double too large for uint64_t is undefined.
  if (n > static_cast<double>(high)) n = static_cast<double>(high);
  return static_cast<uint64_t>(n);
}

double transferRate(uint64_t bytes, std::chrono::nanoseconds elapsed) {
  // The floor also keeps a zero elapsed time from dividing by zero.
  const double seconds = std::max(0.01, static_cast<double>(elapsed.count()) * 1e-9);
  return static_cast<double>(bytes) * 8.0 / seconds;
}

void runSpeedTest(MainQueue& queue, const std::string& base, std::function<void(std::optional<SpeedFigures>)> done,
                  SpeedTestLimits limits) {
  // This pointer goes when the function returns; from then on the callback of the transfer under
  // way keeps the run alive.
  auto run = std::make_shared<SpeedRun>(queue, base, std::move(done), limits);
  run->begin();
}

SpeedTester httpSpeedTester(MainQueue& queue, Settings& settings, SpeedTestLimits limits) {
  return [&queue, &settings, limits](std::function<void(std::optional<SpeedFigures>)> done) {
    // Read anew for each test, so a changed host applies from the next one.
    const auto base = serviceBaseURL(settings);
    if (!base) {
      // Posted, so that `done` runs from the queue here too and not inside the caller's own call.
      queue.post([done = std::move(done)] { done(std::nullopt); });
      return;
    }
    runSpeedTest(queue, *base + kSpeedTestPath, std::move(done), limits);
  };
}

}  // namespace brevanta
