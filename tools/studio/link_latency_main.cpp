// brevanta-link-latency: measures the studio loop on this machine through a private gateway (run it inside
// the private network namespace: scripts/netns-run). A studio host publishes a 720p30 program with its
// capture times burnt in; a guest link joins, sends a marked 720p30 camera picture and receives the
// program and its return mix. Prints:
//   - join: guest link start -> live -> first program picture decoded (each of --joins joins);
//   - glass to glass, guest camera frame submitted -> decoded at the host, and host program frame
//     submitted -> decoded at the guest, from the marks (median and 95th percentile);
//   - return audio, a syllable's first block handed to the host link -> decoded at the guest.
//   brevanta-link-latency [--h264] [--program-h264] [--seconds N] [--joins N]
// --h264 makes the guest send H.264 (as BREVANTA_FORCE_H264 does), --program-h264 the program.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/bv_guest_link.h"
#include "link/bv_video_encoder.h"
#include "platform/frame_marks.h"
#include "platform/test_pattern.h"
#include "tests/fixtures/janus_gateway.h"
#include "tools/studio/studio_host.h"

using namespace brevanta;
using namespace std::chrono_literals;

namespace {

int64_t nowNanos() { return Clock::system().nowNanos(); }

struct Series {
  std::mutex m;
  std::vector<double> ms;
  void add(double v) {
    std::lock_guard lock(m);
    if (ms.size() < 100'000) ms.push_back(v);
  }
  void clear() {
    std::lock_guard lock(m);
    ms.clear();
  }
  std::string summary() {
    std::vector<double> v;
    {
      std::lock_guard lock(m);
      v = ms;
    }
    if (v.empty()) return "no samples";
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]; };
    char line[160];
    std::snprintf(line, sizeof line, "median %.1f ms, p95 %.1f ms, min %.1f, max %.1f (%zu samples)", at(0.5), at(0.95),
                  v.front(), v.back(), v.size());
    return line;
  }
};

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  int joins = 3;
  bool programH264 = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--h264")) {
      setenv("BREVANTA_FORCE_H264", "1", 1);
    } else if (!std::strcmp(argv[i], "--program-h264")) {
      programH264 = true;
    } else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
      seconds = std::strtod(argv[++i], nullptr);
    } else if (!std::strcmp(argv[i], "--joins") && i + 1 < argc) {
      joins = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--h264] [--program-h264] [--seconds N] [--joins N]\n", argv[0]);
      return 2;
    }
  }
  if (seconds <= 0 || seconds > 600 || joins < 1 || joins > 20) return 2;
  BVVideoEncoder::startHevcProbe();

  testing::JanusGateway gateway;
  std::string error;
  if (!gateway.start(&error)) {
    std::fprintf(stderr, "gateway: %s\n", error.c_str());
    return 1;
  }
  const std::string roomId = "latency";
  gateway.roomRequest({{"request", "create"}, {"room", roomId}, {"secret", "adminpwd"}, {"videocodec", "h265,h264"},
                       {"audiocodec", "opus"}, {"bitrate", 6'000'000}});
  const auto room = BVLinkRoom::roomFromJSON(
      {{"janus_ws", gateway.wsUrl()}, {"janus_token", ""}, {"room", roomId}, {"ice_servers", nlohmann::json::array()}});

  std::mutex syllableM;
  std::vector<int64_t> syllables;
  studio::StudioHostOptions options;
  options.programCodec = programH264 ? 1 : 0;
  options.print = [](const std::string&) {};
  options.onSyllable = [&](int64_t nanos) {
    std::lock_guard lock(syllableM);
    syllables.push_back(nanos);
  };
  studio::StudioHost host(room, options);
  host.start();
  if (!waitFor([&] { return host.link()->state() == BVLinkStateLive; }, 10s)) {
    std::fprintf(stderr, "the host did not go live\n%s", gateway.log().c_str());
    return 1;
  }
  std::this_thread::sleep_for(1s);

  Series programLatency, audioLatency;
  std::atomic<int64_t> firstProgramAt{0};
  std::shared_ptr<BVGuestLink> guest;
  std::atomic<float> lastPeak{0};
  for (int join = 0; join < joins; ++join) {
    if (guest) guest->stop();
    firstProgramAt = 0;
    guest = BVGuestLink::initWithRoom(room, "Latency guest", "bench");
    guest->setCameraFormats("1280x720@30");
    std::atomic<int64_t> liveAt{0};
    guest->onState.set([&](BVLinkState s) {
      if (s == BVLinkStateLive) liveAt = nowNanos();
    });
    BVGuestLink* raw = guest.get();
    guest->onProgramPicture.set([&, raw](PixelBufferRef picture, uint32_t) {
      raw->noteProgramFrame();
      const auto mark = readFrameMark(*picture);
      if (!mark) return;
      const int64_t t = nowNanos();
      int64_t expected = 0;
      firstProgramAt.compare_exchange_strong(expected, t);
      programLatency.add((t - static_cast<int64_t>(mark->captureNanos)) / 1e6);
    });
    guest->onReturnAudio.set([&](const float* samples, int32_t frames) {
      float p = 0;
      for (int32_t i = 0; i < frames * 2; ++i) p = std::max(p, std::fabs(samples[i]));
      const float before = lastPeak.exchange(p);
      if (before >= 0.02f || p < 0.05f) return;
      const int64_t t = nowNanos();
      std::lock_guard lock(syllableM);
      for (auto it = syllables.rbegin(); it != syllables.rend(); ++it) {
        if (*it <= t) {
          if (t - *it < 400'000'000) audioLatency.add((t - *it) / 1e6);
          break;
        }
      }
    });
    const int64_t startAt = nowNanos();
    guest->start();
    if (!waitFor([&] { return firstProgramAt != 0 && liveAt != 0; }, 10s)) {
      std::fprintf(stderr, "join %d: no program picture\n", join + 1);
      return 1;
    }
    std::printf("join %d: start -> live %.0f ms, -> first program picture %.0f ms\n", join + 1,
                (liveAt - startAt) / 1e6, (firstProgramAt - startAt) / 1e6);
    std::fflush(stdout);
  }

  std::atomic<bool> sending{true};
  std::thread camera([&] {
    auto next = std::chrono::steady_clock::now();
    for (uint32_t i = 0; sending; ++i) {
      auto picture = PixelBuffer::create(PixelFormat::NV12, 1280, 720);
      drawTestPattern(*picture, static_cast<int>(i));
      const int64_t t = nowNanos();
      burnFrameMark(*picture, {static_cast<uint64_t>(t), i});
      guest->submitVideo(picture, MediaTime{t / 1000, 1'000'000});
      next += std::chrono::nanoseconds(1'000'000'000 / 30);
      std::this_thread::sleep_until(next);
    }
  });
  // Warm up: the program's tier rises 5 s after it was asked for, the guest's camera settles.
  std::this_thread::sleep_for(8s);
  host.clearLatency();
  programLatency.clear();
  audioLatency.clear();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  sending = false;
  camera.join();

  const std::string id = guest->publisherId();
  const auto g2h = host.guestLatency(id);
  std::printf("guest camera %s, 1280x720@30 submitted; program %s 1280x720@30 submitted, tier %d, budget %u kbps\n",
              BVVideoEncoder::hevcEncodingAvailable() ? "H.265" : "H.264", programH264 ? "H.264" : "H.265", host.link()->programTier(),
              host.link()->programBudget() / 1000);
  std::printf("guest -> host glass to glass: median %.1f ms, p95 %.1f ms (%zu pictures)\n", g2h.medianMs, g2h.p95Ms,
              g2h.count);
  std::printf("host -> guest glass to glass: %s\n", programLatency.summary().c_str());
  std::printf("return audio host -> guest decoded: %s\n", audioLatency.summary().c_str());
  guest->stop();
  host.stop();
  gateway.stop();
  return 0;
}
