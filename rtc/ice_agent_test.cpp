/*
 * Connects two agents in one process, with the handlers themselves as signalling: a local
 * candidate found by one is handed straight to the other. Callbacks run on the agents' threads and
 * write into a Seen, where the test thread waits on a condition variable for the result. One test
 * goes through credentials, gathering, connection, datagrams both ways and delayed work; the other
 * destroys an agent from inside its own handler. When the fixture's environment check reports a
 * problem, the test fails before its body runs.
 */
#include "rtc/ice_agent.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "rtc/netns_check.h"

namespace brevanta::rtc {
namespace {

using namespace std::chrono_literals;

// What one agent saw, guarded for the test thread.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> candidates;
  bool gatheringDone = false;
  IceAgent::State state = IceAgent::State::New;
  std::vector<std::string> received;

  // The predicate runs with the mutex held, so it reads the fields directly and must not lock
  // again. On timeout the result is the predicate's last value.
  template <typename Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, pred);
  }
};

// Takes the address of the peer pointer because neither agent exists yet when the handlers are
// built; the pointer must be set before gather() lets candidates flow.
IceAgent::Handlers record(Seen& seen, IceAgent** peer) {
  IceAgent::Handlers h;
  h.localCandidate = [&seen, peer](const std::string& c) {
    {
      std::lock_guard lock(seen.mutex);
      seen.candidates.push_back(c);
    }
    (*peer)->addRemoteCandidate(c);  // trickled straight to the other agent
    seen.changed.notify_all();
  };
  h.gatheringDone = [&seen] {
    std::lock_guard lock(seen.mutex);
    seen.gatheringDone = true;
    seen.changed.notify_all();
  };
  // Only the latest state is kept, so a wait can miss one that was soon replaced.
  h.stateChanged = [&seen](IceAgent::State s) {
    std::lock_guard lock(seen.mutex);
    seen.state = s;
    seen.changed.notify_all();
  };
  h.received = [&seen](const std::byte* d, size_t n) {
    std::lock_guard lock(seen.mutex);
    seen.received.emplace_back(reinterpret_cast<const char*>(d), n);
    seen.changed.notify_all();
  };
  return h;
}

class IceAgentPair : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string problem = testing::netnsProblem();
    if (!problem.empty()) FAIL() << problem;
  }
};

TEST_F(IceAgentPair, TrickledCandidatesConnectAndCarryDatagramsBothWays) {
  Seen seenA, seenB;
  IceAgent* a = nullptr;
  IceAgent* b = nullptr;
  // TURN over TLS and an unresolvable STUN host are skipped without stopping the agent.
  std::vector<IceAgent::Server> servers{{"10.99.0.1", 5349, IceAgent::Server::Kind::TurnTls, "u", "p"},
                                        {"no-such-host.invalid", 3478, IceAgent::Server::Kind::Stun, "", ""}};
  auto agentA = std::make_unique<IceAgent>(true, servers, record(seenA, &b));
  auto agentB = std::make_unique<IceAgent>(false, std::vector<IceAgent::Server>{}, record(seenB, &a));
  a = agentA.get();
  b = agentB.get();
  ASSERT_FALSE(a->localUfrag().empty());
  ASSERT_GE(a->localPassword().size(), 22u);
  // Posted tasks run in order, so both sides have their credentials before gathering starts and
  // before a trickled candidate arrives.
  a->setRemoteCredentials(b->localUfrag(), b->localPassword());
  b->setRemoteCredentials(a->localUfrag(), a->localPassword());
  a->gather();
  b->gather();

  ASSERT_TRUE(seenA.waitFor([&] { return seenA.gatheringDone; }));
  ASSERT_TRUE(seenB.waitFor([&] { return seenB.gatheringDone; }));
  {
    std::lock_guard lock(seenA.mutex);
    ASSERT_FALSE(seenA.candidates.empty());
    for (const auto& c : seenA.candidates) {
      EXPECT_EQ(c.rfind("candidate:", 0), 0u) << c;
      EXPECT_EQ(c.find("127.0.0.1"), std::string::npos) << "loopback gathered: " << c;
      // The foundation lies between the 10 characters of "candidate:" and the first space: in
      // "candidate:1 1 UDP" the space is at 11, so substr(10, 1) gives "1".
      EXPECT_LE(c.substr(10, c.find(' ') - 10).size(), 20u) << "foundation too long: " << c;
    }
  }
  ASSERT_TRUE(seenA.waitFor([&] { return seenA.state == IceAgent::State::Connected; })) << "A never connected";
  ASSERT_TRUE(seenB.waitFor([&] { return seenB.state == IceAgent::State::Connected; })) << "B never connected";

  const std::string ping = "ping from A", pong = "pong from B";
  // The controlled side may learn of the nominated pair a moment after the controlling one.
  bool arrived = false;
  // Up to 50 tries of 100 ms each, about 5 s. Several pings may arrive, which is why only the
  // first one received is compared below.
  for (int i = 0; i < 50 && !arrived; ++i) {
    a->send(reinterpret_cast<const std::byte*>(ping.data()), ping.size());
    arrived = seenB.waitFor([&] { return !seenB.received.empty(); }, 100ms);
  }
  ASSERT_TRUE(arrived);
  EXPECT_TRUE(b->send(reinterpret_cast<const std::byte*>(pong.data()), pong.size()));
  ASSERT_TRUE(seenA.waitFor([&] { return !seenA.received.empty(); }));
  EXPECT_EQ(seenB.received.front(), ping);
  EXPECT_EQ(seenA.received.front(), pong);

  // Posted work runs on the agent's thread, delayed work after its delay.
  std::promise<bool> onThread;
  const auto before = std::chrono::steady_clock::now();
  a->postAfter(50ms, [&] { onThread.set_value(a->isCurrent()); });
  // Blocks until the task has run, so the locals it captured by reference are still alive.
  EXPECT_TRUE(onThread.get_future().get());
  EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);
  EXPECT_FALSE(a->isCurrent());
}

TEST_F(IceAgentPair, AgentMayBeDestroyedFromItsOwnHandler) {
  Seen seen;
  std::unique_ptr<IceAgent> agent;
  std::promise<void> destroyed;
  IceAgent::Handlers h;
  h.localCandidate = [&](const std::string&) {
    // Destruction clears the agent's stored handlers, but this call runs on a copy, so the closure
    // outlives the reset. The check also keeps the promise from being set twice, which would
    // throw.
    if (agent) {
      agent.reset();  // on the agent's own thread: must not join itself
      destroyed.set_value();
    }
  };
  agent = std::make_unique<IceAgent>(true, std::vector<IceAgent::Server>{}, std::move(h));
  agent->gather();
  ASSERT_EQ(destroyed.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace brevanta::rtc
