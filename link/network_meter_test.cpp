/*
 * Drives the meters and the budget through tables of readings with hand-computed results. In most
 * tables the rows run in order on one object, so a row's expected values depend on the rows before
 * it, and inserting or moving a row changes what follows. The single-step table of broken programs
 * instead gives each case a fresh budget. Times are plain numbers passed in, so nothing here
 * waits.
 */
#include "link/network_meter.h"

#include <gtest/gtest.h>

namespace brevanta {
namespace {

TEST(NetworkMeterTest, RatesTotalsAndPictureRate) {
  NetworkMeter meter;
  // The 7 pictures counted before the first measurement stay in the counter; with the 18 added by
  // the second row they make 25, over 2 s a rate of 12.5.
  std::atomic<uint64_t> frames{7};
  struct Step {
    double at;
    uint64_t sent, received, framesAdded;
    double dt, upload, download;
    uint64_t sentTotal, receivedTotal, frames;
    double fps;
  } steps[] = {
      // The first measurement: no interval, rates and fps 0, the whole counts so far as totals; the
      // pictures stay for the next.
      {10.0, 5'000, 9'000, 0, 0, 0, 0, 5'000, 9'000, 0, 0},
      {12.0, 15'000, 29'000, 18, 2.0, 40'000, 80'000, 15'000, 29'000, 25, 12.5},
      // Less than 0.2 s later: the rates stay, the pictures stay.
      {12.1, 16'000, 30'000, 3, 0.1, 40'000, 80'000, 16'000, 30'000, 0, 0},
      // 0.4 s: new rates, still no picture rate.
      {12.5, 17'000, 32'000, 0, 0.4, 20'000, 40'000, 17'000, 32'000, 0, 0},
      // A subscription went away and the sum fell: nothing added, the totals never fall.
      {14.5, 2'000, 4'000, 0, 2.0, 0, 0, 17'000, 32'000, 3, 1.5},
      {16.5, 4'000, 4'000, 60, 2.0, 8'000, 0, 19'000, 32'000, 60, 30},
  };
  for (const auto& s : steps) {
    // Pictures are added before the measurement that may take them. The 3 added at 12.1 outlast
    // two intervals too short for a picture rate and come out at 14.5, as 3 / 2.0 = 1.5.
    frames += s.framesAdded;
    const auto r = meter.measure(s.sent, s.received, s.at, frames);
    EXPECT_NEAR(r.dt, s.dt, 1e-9) << s.at;
    // Rates are bits over the interval: from 10.0 to 12.0 the sent sum grows by 10,000 bytes, so
    // 10,000 * 8 / 2 = 40,000.
    EXPECT_NEAR(r.upload, s.upload, 1e-6) << s.at;
    EXPECT_NEAR(r.download, s.download, 1e-6) << s.at;
    EXPECT_EQ(r.sentTotal, s.sentTotal) << s.at;
    EXPECT_EQ(r.receivedTotal, s.receivedTotal) << s.at;
    EXPECT_EQ(r.frames, s.frames) << s.at;
    EXPECT_NEAR(r.fps, s.fps, 1e-9) << s.at;
  }
}

TEST(ProgramBudgetTest, SlowPicturesLowerTheTarget) {
  ProgramBudget budget;
  // 12.5 fps falls in the milder row: 4,000,000 * 0.9.
  EXPECT_EQ(budget.update(12.5, 1).target, 3'600'000);
  ProgramBudget slow;
  // Each step multiplies by 0.7 and cuts off the fraction. 2,800,000 * 0.7 lands just under
  // 1,960,000 in floating point, hence 1,959,999. The seventh step would give 329,416 and stops at
  // 400,000.
  const int32_t expected[] = {2'800'000, 1'959'999, 1'371'999, 960'399, 672'279, 470'595, 400'000, 400'000};
  for (int32_t e : expected) EXPECT_EQ(slow.update(10, 1).target, e);
  ProgramBudget middling;
  int32_t last = 0;
  // About 19 steps of 0.9 lead from 4,000,000 to 600,000; the rest show that it stays there.
  for (int i = 0; i < 40; ++i) last = middling.update(20, 1).target;
  EXPECT_EQ(last, 600'000) << "the 12..22 fps row stops at 600,000";
}

TEST(ProgramBudgetTest, SmoothPicturesRaiseItAfterSixSeconds) {
  ProgramBudget budget;
  // Seven steps at this rate reach the floor, so eight leave a known starting point for the table.
  for (int i = 0; i < 8; ++i) budget.update(5, 0);
  ASSERT_EQ(budget.target(), 400'000);
  double now = 100;
  struct Step {
    double advance, fps;
    int32_t target;
    bool changed;
  } steps[] = {
      {0, 30, 400'000, false},  // the good stretch begins
      {2, 30, 400'000, false},  {2, 30, 400'000, false},
      {2, 30, 432'000, true},   {2, 30, 466'560, true},
      {2, 0.2, 466'560, false},  // nothing arrives: the stretch ends
      {2, 30, 466'560, false},  {2, 30, 466'560, false}, {2, 30, 466'560, false},
      {2, 15, 600'000, true},    // slow, but the stretch stays set ...
      {2, 30, 648'000, true},    // ... so the next good measurement raises at once
      {2, 25, 648'000, false},   // 22..27 ends the stretch
      {2, 30, 648'000, false},
  };
  // The first stretch begins at 100 and raises at 106 and 108. The next begins at 112, and the
  // slow row at 118 does not end it, so at 120 it is 8 s old and 600,000 * 1.08 = 648,000 comes at
  // once.
  for (const auto& s : steps) {
    now += s.advance;
    const auto step = budget.update(s.fps, now);
    EXPECT_EQ(step.target, s.target) << "at " << now << " fps " << s.fps;
    EXPECT_EQ(step.changed, s.changed) << "at " << now;
  }
  ProgramBudget high;
  // The budget starts at its ceiling, so this checks that repeated raises never pass it.
  for (int i = 0; i < 200; ++i) high.update(30, i * 2.0);
  EXPECT_EQ(high.target(), 4'000'000);
}

TEST(ProgramBudgetTest, ABrokenProgramTakesTheBudgetDownToWhatArrived) {
  struct Case {
    const char* what;
    double fps;
    ProgramReception received;
    int32_t target;
  } cases[] = {
      {"no whole picture", 0, {1'500'000, 1'000, 0}, 1'500'000},
      {"no whole picture, less than the floor arrived", 0, {150'000, 100, 0}, 400'000},
      {"no whole picture and nothing arrived: nothing to judge", 0, {0, 0, 0}, 4'000'000},
      {"one packet in ten given up", 20, {1'200'000, 900, 100}, 1'200'000},
      {"one packet in fifty given up: the table's step", 20, {1'200'000, 980, 20}, 3'600'000},
      {"the table's step is the lower", 10, {3'500'000, 1'000, 0}, 2'800'000},
      {"smooth, nothing given up", 30, {1'500'000, 1'000, 0}, 4'000'000},
  };
  // A fresh budget starts every case at 4,000,000. At 20 fps the table's step alone gives
  // 3,600,000; one packet in ten abandoned lowers that to the 1,200,000 that arrived. In the 10
  // fps case nothing was abandoned, so it is not broken and the received rate plays no part.
  for (const auto& c : cases) {
    ProgramBudget budget;
    const auto step = budget.update(c.fps, 10, c.received);
    EXPECT_EQ(step.target, c.target) << c.what;
    EXPECT_EQ(step.changed, c.target != ProgramBudget::kStart) << c.what;
  }

  // A broken measurement ends a good stretch: the raise waits another 6 s of smooth pictures.
  ProgramBudget budget;
  struct Step {
    double at, fps;
    ProgramReception received;
    int32_t target;
  } steps[] = {
      {0, 0, {600'000, 500, 0}, 600'000},    {2, 30, {}, 600'000}, {4, 30, {}, 600'000},
      {6, 30, {}, 600'000},                  {8, 30, {}, 648'000},  // 6 s smooth: raised
      {10, 30, {600'000, 400, 100}, 600'000},                     // broken: down to what arrived
      {12, 30, {}, 600'000},                 {16, 30, {}, 600'000}, {18, 30, {}, 648'000},
  };
  // Smooth pictures from 2 to 8 raise the target. At 10 another raise is worked out first, but 100
  // abandoned of 500 makes the measurement broken and 600,000 wins. The new stretch begins at 12
  // and raises at 18.
  for (const auto& s : steps) EXPECT_EQ(budget.update(s.fps, s.at, s.received).target, s.target) << "at " << s.at;
}

TEST(ProgramReceptionMeterTest, OnlyAWholeIntervalOfOneSubscriptionCounts) {
  // Only the addresses matter: they tell one subscription from another.
  int first = 0, second = 0;
  ProgramReceptionMeter meter;
  struct Step {
    const char* what;
    ProgramReceptionMeter::Counts counts;
    double dt;
    double bps;
    uint64_t packets, abandoned;
  } steps[] = {
      {"no subscription", {nullptr, 0, 0, 0}, 2, 0, 0, 0},
      {"a new subscription: part of an interval", {&first, 100'000, 80, 1}, 2, 0, 0, 0},
      {"a whole interval", {&first, 600'000, 480, 21}, 2, 2'000'000, 400, 20},
      {"counters that fell: a new reorder", {&first, 700'000, 10, 0}, 2, 0, 0, 0},
      {"after it", {&first, 950'000, 210, 5}, 2.5, 800'000, 200, 5},
      {"another subscription", {&second, 2'000'000, 1'000, 0}, 2, 0, 0, 0},
      {"the first measurement has no interval", {&second, 2'100'000, 1'100, 0}, 0, 0, 0, 0},
  };
  // Each row becomes the baseline of the next, even when it brings nothing. The row after the fall
  // therefore counts from 700,000 bytes: 250,000 * 8 / 2.5 = 800,000. In the fall itself bytes
  // still rise, but the packets drop from 480 to 10, which is enough to discard the interval.
  for (const auto& s : steps) {
    const auto r = meter.take(s.counts, s.dt);
    EXPECT_NEAR(r.bps, s.bps, 1e-6) << s.what;
    EXPECT_EQ(r.packets, s.packets) << s.what;
    EXPECT_EQ(r.abandoned, s.abandoned) << s.what;
  }
}

}  // namespace
}  // namespace brevanta
