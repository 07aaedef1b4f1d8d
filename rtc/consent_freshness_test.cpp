#include "rtc/consent_freshness.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace brevanta::rtc {
namespace {

using namespace std::chrono_literals;
using Clock = ConsentFreshness::Clock;

// Drives the checks on a test clock in 100 ms steps, as the agent's timer would (waking at nextWake()).
struct CheckRun {
  explicit CheckRun(double uniform) : consent([uniform] { return uniform; }) { consent.start(t0); }

  // Moves to `until` (ms since start); `answer` decides, per transmission, whether its answer arrives
  // 50 ms later. Returns the expiry time in ms, or -1.
  long advance(long until, const std::function<bool(uint32_t check, long atMs)>& answer) {
    for (; now <= until; now += 100) {
      const Clock::time_point at = t0 + std::chrono::milliseconds(now);
      for (const auto& [check, dueMs] : pendingAnswers) {
        if (dueMs <= now) consent.answered(check, at);
      }
      std::erase_if(pendingAnswers, [&](const auto& p) { return p.second <= now; });
      EXPECT_GE(consent.nextWake(), at - 100ms) << "a wake-up was missed at " << now;
      const ConsentFreshness::Step step = consent.poll(at);
      for (const ConsentFreshness::Send& s : step.send) {
        sends.push_back(std::to_string(now) + (s.fresh ? ":new" : ":again") + std::to_string(s.check));
        if (answer(s.check, now)) pendingAnswers.emplace_back(s.check, now + 50);
      }
      if (consent.expired(at)) return now;
    }
    return -1;
  }

  Clock::time_point t0 = Clock::time_point{} + 1000s;
  ConsentFreshness consent;
  long now = 0;
  std::vector<std::string> sends;
  std::vector<std::pair<uint32_t, long>> pendingAnswers;
};

TEST(ConsentFreshness, AnUnansweredCheckIsResentAtHalfOneAndTwoSecondsUntilTheNextIsDue) {
  CheckRun run(0.0);  // every interval at its shortest, 4 s
  run.advance(8000, [](uint32_t, long) { return false; });
  EXPECT_EQ(run.sends, (std::vector<std::string>{"4000:new1", "4500:again1", "5500:again1", "7500:again1",
                                                 "8000:new2"}));
}

TEST(ConsentFreshness, ChecksComeEveryFourToSixSecondsAndAnAnswerEndsTheResending) {
  for (const double u : {0.0, 0.5, 0.999}) {
    CheckRun run(u);
    run.advance(60000, [](uint32_t, long) { return true; });
    std::vector<long> fresh;
    for (const std::string& s : run.sends) {
      ASSERT_NE(s.find(":new"), std::string::npos) << "answered checks are not resent: " << s;
      fresh.push_back(std::stol(s));
    }
    ASSERT_GE(fresh.size(), 9u);
    const long expected = 4000 + static_cast<long>(u * 2000) / 100 * 100;
    for (size_t i = 1; i < fresh.size(); ++i) {
      EXPECT_NEAR(fresh[i] - fresh[i - 1], expected, 100) << "u " << u;
    }
  }
}

TEST(ConsentFreshness, ConsentLastsThirtySecondsFromTheLastAnswer) {
  struct Case {
    const char* name;
    std::function<bool(uint32_t, long)> answer;
    long expiresAt;  // ms, -1 for never within two minutes
  };
  int draws = 0;
  const Case cases[] = {
      {"never answered: 30 s from the start", [](uint32_t, long) { return false; }, 30000},
      {"answered until 20 s: 30 s after the last answer", [](uint32_t, long at) { return at < 20000; }, 45100},
      {"four of every five transmissions lost: consent holds",
       [&draws](uint32_t, long) { return ++draws % 5 == 0; }, -1},
      {"only the third resend of each check gets through: consent holds",
       [](uint32_t check, long at) { return at == 5000L * check + 3500; }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckRun run(0.5);
    EXPECT_EQ(run.advance(120000, c.answer), c.expiresAt);
  }
}

TEST(ConsentFreshness, LateAnswersCountOnlyForChecksSentWithinTheLifetime) {
  ConsentFreshness consent([] { return 0.5; });
  const Clock::time_point t0 = Clock::time_point{} + 1000s;
  consent.start(t0);
  std::vector<uint32_t> checks;
  const auto pollUntil = [&](long from, long to) {
    for (long ms = from; ms <= to; ms += 100) {
      for (const auto& s : consent.poll(t0 + std::chrono::milliseconds(ms)).send) {
        if (s.fresh) checks.push_back(s.check);
      }
    }
  };
  pollUntil(0, 20000);
  ASSERT_GE(checks.size(), 3u);
  // The first check went out at 5 s: its answer arriving at 29 s still proves consent...
  consent.answered(checks.front(), t0 + 29s);
  EXPECT_FALSE(consent.expired(t0 + 58s));
  EXPECT_TRUE(consent.expired(t0 + 59s));
  // ...but once it is 30 s old it is forgotten, and an answer to it proves nothing any more.
  pollUntil(20100, 40000);
  consent.answered(checks.front(), t0 + 58500ms);
  EXPECT_TRUE(consent.expired(t0 + 59s));
  consent.answered(12345, t0 + 58500ms);
  EXPECT_TRUE(consent.expired(t0 + 59s));
}

}  // namespace
}  // namespace brevanta::rtc
