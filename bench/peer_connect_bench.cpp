// Time from setRemoteDescription(offer) on the answerer to both of two local peer connections being
// Connected (ICE checks, DTLS handshake, SRTP keys), median of several runs.
//
// ICE never gathers on loopback, so this needs the veth pair of scripts/netns-run:
//   scripts/netns-run scripts/bench peer_connect
// Outside it the benchmark reports an error instead of a figure.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "rtc/netns_check.h"
#include "rtc/peer_connection.h"

namespace {

using namespace brevanta::rtc;
using namespace std::chrono_literals;

// Carries results from the connections' callbacks to the benchmark's thread: callbacks change the
// fields through update(), and the benchmark sleeps in waitFor() until they satisfy its condition.
struct Waiter {
  std::mutex mutex;
  std::condition_variable changed;
  int connected = 0;
  bool gathered = false;
  std::optional<Description> offer;
  std::vector<Candidate> candidatesA;

  void update(const std::function<void()>& f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }
  // The condition is tested before sleeping, so a change made earlier is not missed. It runs with
  // the mutex held and must not call update(), which would lock again. False means 15 s passed
  // without it coming true.
  bool waitFor(const std::function<bool()>& pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 15s, pred);
  }
};

void setRemoteToConnected(benchmark::State& state) {
  if (const std::string problem = testing::netnsProblem(); !problem.empty()) {
    state.SkipWithError(problem.c_str());
    return;
  }
  for (auto _ : state) {
    // Declared before both connections, so it outlives them even when a break leaves the loop:
    // their callbacks hold a reference to it.
    Waiter w;
    auto a = std::make_unique<PeerConnection>();
    auto b = std::make_unique<PeerConnection>();
    PeerConnection* pa = a.get();
    for (PeerConnection* pc : {a.get(), b.get()}) {
      pc->onStateChange([&w](PeerConnection::State s) {
        if (s == PeerConnection::State::Connected) w.update([&] { ++w.connected; });
      });
    }
    a->onLocalDescription([&w](Description d) { w.update([&] { w.offer = d; }); });
    // The offerer's candidates are only collected here and handed over once the clock runs, while
    // the answerer's go across as they appear.
    a->onLocalCandidate([&w](Candidate c) { w.update([&] { w.candidatesA.push_back(c); }); });
    a->onGatheringStateChange([&w](PeerConnection::GatheringState s) {
      if (s == PeerConnection::GatheringState::Complete) w.update([&] { w.gathered = true; });
    });
    b->onLocalDescription([pa](Description d) { pa->setRemoteDescription(d); });
    b->onLocalCandidate([pa](Candidate c) { pa->addRemoteCandidate(c); });
    Description::Video video("video", Description::Direction::SendOnly);
    video.addH264Codec(98);
    video.addSSRC(1234, "bench", "bench", "video0");
    a->addTrack(video);
    a->setLocalDescription();
    // Waiting for the end of gathering keeps the offerer's share of it out of the measured time.
    if (!w.waitFor([&] { return w.offer && w.gathered; })) {
      state.SkipWithError("the offerer never finished gathering");
      break;
    }

    const auto start = std::chrono::steady_clock::now();
    b->setRemoteDescription(*w.offer);
    for (const Candidate& c : w.candidatesA) b->addRemoteCandidate(c);
    // Each side reports Connected for itself, so the count must reach 2.
    if (!w.waitFor([&] { return w.connected == 2; })) {
      state.SkipWithError("the peers never connected");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // The answerer goes first because its callbacks hold a raw pointer to the offerer.
    b.reset();
    a.reset();
  }
}

// One connection per repetition makes each of the nine a sample of its own, from which the median
// is taken; more iterations would be averaged first.
BENCHMARK(setRemoteToConnected)
    ->Iterations(1)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
