/*
 * Drives the grace tracker through sequences of states and compares the reports that come out.
 * Most cases run on a hand-moved clock plugged in as the delay, so that a grace of twenty seconds
 * takes no real time and each report carries the second it fell in. The last two leave the delay
 * out and use real threads, which they join through the reaper.
 */
#include "janus/connection_grace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread_reaper.h"

namespace brevanta::janus {
namespace {

using State = rtc::PeerConnection::State;

// Grace periods on a test-driven clock: an expiry runs when the test moves time past its due second.
class ManualDelays {
public:
  // The returned function keeps this object's address, so the object must outlive every tracker
  // made with it.
  ConnectionGrace::Delay delay() {
    return [this](int32_t seconds, std::function<void()> expire) {
      pending_.push_back({now_ + seconds, std::move(expire)});
    };
  }
  // Runs what falls due up to and including the target, earliest first, and sets the clock to each
  // due second, so that a report shows when it fell due and not where the step ended. A grace of
  // 20 started at 10 runs at 30 under advance(60), which ends at 70.
  void advance(int32_t seconds) {
    const int64_t target = now_ + seconds;
    while (true) {
      auto due = pending_.end();
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        // Strictly less, so of two expiries due in the same second the one added first runs first.
        if (it->due <= target && (due == pending_.end() || it->due < due->due)) due = it;
      }
      if (due == pending_.end()) break;
      now_ = due->due;
      // Taken out before it runs: an expiry that adds another would grow the vector and invalidate
      // the iterator.
      auto expire = std::move(due->expire);
      pending_.erase(due);
      expire();
    }
    now_ = target;
  }
  size_t pending() const { return pending_.size(); }
  int64_t now() const { return now_; }

private:
  struct Pending {
    int64_t due;
    std::function<void()> expire;
  };
  int64_t now_ = 0;
  std::vector<Pending> pending_;
};

// Reports as "<second>:up" / "<second>:down"; `ownerGone` makes the owner vanish.
struct Owner {
  ManualDelays delays;
  std::vector<std::string> reports;
  bool ownerGone = false;

  // The callbacks capture this owner, so it has to stay in place while the tracker is in use.
  ConnectionGrace grace(int32_t seconds) {
    return ConnectionGrace(
        seconds,
        [this]() -> ConnectionGrace::Report {
          if (ownerGone) return {};
          return [this](bool up) { reports.push_back(std::to_string(delays.now()) + (up ? ":up" : ":down")); };
        },
        delays.delay());
  }
};

using Reports = std::vector<std::string>;

TEST(ConnectionGraceTest, ConnectedReportsUpAndFailedOrClosedDownAtOnceEveryTime) {
  Owner owner;
  auto grace = owner.grace(20);
  for (State state : {State::New, State::Connecting, State::Connected, State::Failed, State::Connected,
                      State::Closed, State::Closed}) {
    grace.onState(state);
  }
  // New and Connecting report nothing, so seven states give five reports; the second Closed is not
  // merged with the first.
  EXPECT_EQ(owner.reports, (Reports{"0:up", "0:down", "0:up", "0:down", "0:down"}));
  EXPECT_EQ(owner.delays.pending(), 0u);
}

TEST(ConnectionGraceTest, DisconnectedIsReportedDownOnlyWhenNothingFollowsWithinTheGrace) {
  {
    SCOPED_TRACE("alone: down after the grace");
    Owner owner;
    auto grace = owner.grace(20);
    grace.onState(State::Disconnected);
    owner.delays.advance(19);
    EXPECT_EQ(owner.reports, Reports{});
    owner.delays.advance(1);
    EXPECT_EQ(owner.reports, Reports{"20:down"});
  }
  {
    SCOPED_TRACE("healed after 5 s: up again, no down later");
    Owner owner;
    auto grace = owner.grace(20);
    grace.onState(State::Connected);
    grace.onState(State::Disconnected);
    owner.delays.advance(5);
    grace.onState(State::Connected);
    // The expiry still runs at second 20, but Connected at 5 has moved the generation on, so it
    // stays silent.
    owner.delays.advance(60);
    EXPECT_EQ(owner.reports, (Reports{"0:up", "5:up"}));
  }
  {
    SCOPED_TRACE("twice, 10 s apart: one down, 20 s after the second");
    Owner owner;
    auto grace = owner.grace(20);
    grace.onState(State::Disconnected);
    owner.delays.advance(10);
    grace.onState(State::Disconnected);
    owner.delays.advance(60);
    // The first expiry runs at 20 and finds a newer generation; the second, started at 10, reports
    // at 30.
    EXPECT_EQ(owner.reports, Reports{"30:down"});
  }
  {
    SCOPED_TRACE("failed within the grace: one down at once, none at its end");
    Owner owner;
    auto grace = owner.grace(20);
    grace.onState(State::Disconnected);
    owner.delays.advance(3);
    grace.onState(State::Failed);
    owner.delays.advance(60);
    EXPECT_EQ(owner.reports, Reports{"3:down"});
  }
}

TEST(ConnectionGraceTest, NoGraceIgnoresDisconnected) {
  for (int32_t seconds : {0, -5}) {
    Owner owner;
    auto grace = owner.grace(seconds);
    grace.onState(State::Disconnected);
    // Nothing was even scheduled, as opposed to scheduled and then silenced.
    EXPECT_EQ(owner.delays.pending(), 0u);
    grace.onState(State::Failed);
    EXPECT_EQ(owner.reports, Reports{"0:down"});
  }
}

TEST(ConnectionGraceTest, AnOwnerGoneBeforeTheStateOrTheExpiryHearsNothing) {
  Owner owner;
  auto grace = owner.grace(20);
  grace.onState(State::Disconnected);
  owner.ownerGone = true;
  // The expiry runs at second 20 with its generation still the latest; only the empty report from
  // the source keeps it silent.
  owner.delays.advance(30);
  grace.onState(State::Failed);
  EXPECT_EQ(owner.reports, Reports{});
}

TEST(ConnectionGraceTest, TheDefaultDelayReportsFromItsOwnThreadAfterTheGrace) {
  std::mutex mutex;
  std::vector<bool> reports;
  const auto start = std::chrono::steady_clock::now();
  {
    ConnectionGrace grace(1, [&]() -> ConnectionGrace::Report {
      return [&](bool up) {
        std::lock_guard lock(mutex);
        reports.push_back(up);
      };
    });
    grace.onState(State::Disconnected);
  }  // the pending expiry outlives the tracker
  // The grace thread is handed to the reaper: the exit's wait covers it, report included.
  joinHandedThreads();
  std::unique_lock lock(mutex);
  EXPECT_EQ(reports, std::vector<bool>{false});
  // Leaves ten milliseconds of slack below the one-second grace.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(990));
}

TEST(ConnectionGraceTest, APendingGraceThreadEndsOnceALaterStateOrTheOwnersEndMakesItMoot) {
  // A grace far longer than the test: the exit's wait for handed-over threads returns only because the
  // grace thread ended early.
  for (const bool ownerLeaves : {false, true}) {
    SCOPED_TRACE(ownerLeaves ? "the owner goes away" : "a later state");
    std::atomic<bool> ownerGone{false};
    std::atomic<int> reports{0};
    ConnectionGrace grace(60, [&]() -> ConnectionGrace::Report {
      if (ownerGone) return {};
      return [&](bool) { ++reports; };
    });
    grace.onState(State::Disconnected);
    if (ownerLeaves) {
      ownerGone = true;
    } else {
      grace.onState(State::Connected);
    }
    // Shared, because the detached thread may outlive this test when the join does not finish in
    // time.
    auto joined = std::make_shared<std::atomic<bool>>(false);
    std::thread([joined] {
      joinHandedThreads();
      *joined = true;
    }).detach();
    // Waits for about 200 * 50 ms = 10 s, far below the 60 s grace, so a join in time cannot come
    // from the grace running out.
    for (int i = 0; i < 200 && !*joined; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(*joined) << "the grace thread still waits";
    // The one report is the up from Connected; neither round may add a down.
    EXPECT_EQ(reports, ownerLeaves ? 0 : 1);
  }
}

}  // namespace
}  // namespace brevanta::janus
