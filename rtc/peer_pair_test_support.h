// Two of our own peer connections wired to each other in one process, for tests: descriptions and
// trickled candidates go straight across, and what each side reports is recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/netns_check.h"
#include "rtc/peer_connection.h"

namespace brevanta::rtc::testing {

using namespace std::chrono_literals;

struct PeerEvents {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<PeerConnection::State> states;
  std::vector<PeerConnection::GatheringState> gathering;
  std::vector<std::string> order;  // "description", "candidate", "track:<mid>"
  std::vector<std::shared_ptr<Track>> tracks;
  std::vector<Candidate> candidates;
  std::vector<std::thread::id> callbackThreads;

  void note(const std::function<void()>& change) {
    // Woken under the lock: a waiter that returns may end the test and take this object with it.
    std::lock_guard lock(mutex);
    callbackThreads.push_back(std::this_thread::get_id());
    change();
    changed.notify_all();
  }
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, pred);
  }
  bool waitForState(PeerConnection::State s, std::chrono::milliseconds timeout = 15s) {
    return waitFor([&] { return !states.empty() && states.back() == s; }, timeout);
  }
  bool ranOn(std::thread::id thread) {
    std::lock_guard lock(mutex);
    return std::find(callbackThreads.begin(), callbackThreads.end(), thread) != callbackThreads.end();
  }
  bool sawState(PeerConnection::State s) {
    std::lock_guard lock(mutex);
    return std::find(states.begin(), states.end(), s) != states.end();
  }
};

// A is the offerer, B answers. `rewriteOffer` / `rewriteAnswer` edit SDP text on its way across.
class PeerPair {
public:
  std::function<std::string(std::string)> rewriteOffer = [](std::string s) { return s; };
  std::function<std::string(std::string)> rewriteAnswer = [](std::string s) { return s; };
  // The gateway's way: B's answer waits for B's candidates and carries them, with end-of-candidates.
  bool embedAnswerCandidates = false;

  // Before the connections, so that they are destroyed after them.
  PeerEvents eventsA, eventsB;
  std::unique_ptr<PeerConnection> a = std::make_unique<PeerConnection>();
  std::unique_ptr<PeerConnection> b = std::make_unique<PeerConnection>();

  PeerPair() {
    wire(*a, eventsA, b, true);
    wire(*b, eventsB, a, false);
  }

private:
  std::string heldAnswer;  // touched on B's thread only

  void wire(PeerConnection& pc, PeerEvents& events, std::unique_ptr<PeerConnection>& other, bool offerer) {
    pc.onStateChange([&events](PeerConnection::State s) { events.note([&] { events.states.push_back(s); }); });
    pc.onGatheringStateChange([this, &events, &other, offerer](PeerConnection::GatheringState s) {
      events.note([&] { events.gathering.push_back(s); });
      if (!offerer && embedAnswerCandidates && s == PeerConnection::GatheringState::Complete) {
        Description answer(heldAnswer, "answer");
        std::lock_guard lock(events.mutex);
        for (const Candidate& c : events.candidates) answer.addCandidate(c);
        answer.endCandidates();
        if (other) other->setRemoteDescription(answer);
      }
    });
    pc.onTrack([&events](std::shared_ptr<Track> t) {
      events.note([&] {
        events.order.push_back("track:" + t->mid());
        events.tracks.push_back(t);
      });
    });
    pc.onLocalDescription([this, &events, &other, offerer](Description d) {
      events.note([&] { events.order.push_back("description"); });
      const std::string text = offerer ? rewriteOffer(d.generateSdp()) : rewriteAnswer(d.generateSdp());
      if (!offerer && embedAnswerCandidates) {
        heldAnswer = text;
      } else if (other) {
        other->setRemoteDescription(Description(text, d.typeString()));
      }
    });
    pc.onLocalCandidate([this, &events, &other, offerer](Candidate c) {
      events.note([&] {
        events.order.push_back("candidate");
        events.candidates.push_back(c);
      });
      if (other && (offerer || !embedAnswerCandidates)) other->addRemoteCandidate(c);
    });
  }
};

inline void requireNetns() {
  const std::string problem = netnsProblem();
  if (!problem.empty()) GTEST_FAIL() << problem;
}

}  // namespace brevanta::rtc::testing
