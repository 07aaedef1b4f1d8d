// The test studio's host: runs a BVHostLink in a room, publishes a moving test picture as the program with
// its frame number and capture time burnt in as marks, sends each guest a speech-like return mix, prints
// the roster and every guest's reports, measures how late the guests' marked pictures arrive, and takes
// wishes as text commands (from a console, a script or a test).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/bv_host_link.h"
#include "link/bv_link_room.h"
#include "link/rejoin_pause.h"

namespace brevanta::studio {

struct StudioHostOptions {
  int width = 1280;
  int height = 720;
  int fps = 30;
  int64_t programCodec = 0;  // 0 H.265, 1 H.264
  // Raised by the host at start so the program leaves the small first tier at once (0: the link's own start).
  uint32_t programBudget = 4'000'000;
  // Where the printed lines go; stdout when empty.
  std::function<void(const std::string& line)> print;
  // Called just before a block that starts a syllable of the return mix goes to the guests, with the
  // monotonic time in nanoseconds (for measuring the return mix's delay at a guest).
  std::function<void(int64_t nanos)> onSyllable;
  // Passed to the link (tests and measurements watch packets and attachments through it).
  BVHostLinkEnvironment environment;
};

// The return mix: a voice-like buzz (a 150 Hz fundamental with falling harmonics) in syllables of 250 ms
// every 500 ms, each syllable starting on a packet boundary (every 25th packet of 960 frames), so a far
// end can time the onsets.
class SpeechLikeSignal {
public:
  static constexpr int kSyllableFrames = 12'000;
  static constexpr int kPeriodFrames = 24'000;
  // Interleaved stereo frames from `startFrame` on.
  static void fill(float* interleaved, int frames, int64_t startFrame);
};

class StudioHost {
public:
  StudioHost(std::shared_ptr<BVLinkRoom> room, StudioHostOptions options);
  ~StudioHost();
  StudioHost(const StudioHost&) = delete;
  StudioHost& operator=(const StudioHost&) = delete;

  // Starts the link and the program and return-mix threads. A lost link is replaced by a new one by the
  // guest's rule (RejoinPause): at once after a link whose media flowed, every second for a while when the
  // gateway could not be reached, else after 1, 2, 4, 8, then every 10 s.
  void start();
  void stop();
  // The current link; a new one after each re-join.
  std::shared_ptr<BVHostLink> link() const;

  // One command line; returns what it printed, or the reason it was refused. Commands:
  //   roster | monitor ID|all MIC SPK | encoder ID|all KBPS MODE KEY PEAK PRIORITY PROFILE |
  //   quality ID|all EDGE KBPS | request ID|all EDGE FPS SHORT | common EDGE FPS SHORT ORIENTATION |
  //   key ID|all | budget BPS | latency | help
  std::string command(const std::string& line);

  // Guest camera latency so far: capture time burnt in by the guest's sender -> picture decoded here.
  struct Latency {
    size_t count = 0;
    double medianMs = 0, p95Ms = 0;
  };
  Latency guestLatency(const std::string& guestId) const;
  void clearLatency();

private:
  void print(const std::string& line) const;
  // Makes, wires and starts a new link in place of the current one (the caller stops that one).
  void openLink();
  void linkState(uint64_t serial, BVLinkState state);
  void keepLinkLoop();
  void programLoop();
  void returnLoop();
  std::vector<std::string> targets(const std::string& which) const;

  StudioHostOptions options_;
  std::shared_ptr<BVLinkRoom> room_;
  std::atomic<bool> running_{false};
  std::thread programThread_, returnThread_, keeperThread_;
  mutable std::mutex m_;
  std::condition_variable linkLost_;
  std::shared_ptr<BVHostLink> link_;  // `m_`
  uint64_t linkSerial_ = 0;           // `m_`: tells a replaced link's late states apart
  bool lost_ = false;                 // `m_`: the current link reported lost
  bool mediaFlowed_ = false;          // `m_`: the current link's program connection came up
  std::map<std::string, std::vector<double>> latencies_;  // `m_`
};

}  // namespace brevanta::studio
