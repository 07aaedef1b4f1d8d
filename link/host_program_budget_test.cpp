#include "link/host_program_budget.h"

#include <gtest/gtest.h>

namespace brevanta {
namespace {

TEST(PictureNeedTest, SixteenByNinePixelsAtSevenHundredthsOfABitEach) {
  struct Case {
    int32_t edge, fps, kbps;
  } cases[] = {{640, 30, 483}, {960, 30, 1088}, {1280, 30, 1935}, {1920, 30, 4354}, {0, 0, 4354},
               {320, 30, 300}, {1280, 15, 967}, {7680, 60, 20000}};
  for (const Case& c : cases) EXPECT_EQ(pictureNeedKbps(c.edge, c.fps), c.kbps) << c.edge << "@" << c.fps;
}

class HostProgramBudgetTest : public ::testing::Test {
protected:
  FakeClock clock{1'000'000'000'000};  // well past the clock's origin, as a machine's uptime is
  HostProgramBudget budget{clock};
  void wait(double seconds) { clock.advanceSeconds(seconds); }
};

TEST_F(HostProgramBudgetTest, SeedsFromTheSpeedTest) {
  struct Case {
    int32_t seed;
    uint32_t ceiling, budget;
    bool paused;
  } cases[] = {
      {300'000, 300'000, 300'000, false},     // 4 x seed below 1,505,000: ceiling 300 kbit/s
      {200'000, 300'000, 100'000, true},      // start at half the seed, too little for the picture
      {10'000'000, 4'354'000, 500'000, false},  // ceiling at the need of 1920 @ 30
  };
  for (const Case& c : cases) {
    FakeClock fresh{1'000'000'000'000};
    HostProgramBudget b(fresh);
    b.start();
    const auto outcome = b.seed(c.seed, true);
    EXPECT_EQ(b.ceiling(), c.ceiling) << c.seed;
    EXPECT_EQ(b.budget(), c.budget) << c.seed;
    EXPECT_EQ(outcome.paused, c.paused) << c.seed;
  }
  // A seed before the program starts only bounds the start.
  FakeClock fresh{1'000'000'000'000};
  HostProgramBudget early(fresh);
  EXPECT_FALSE(early.seed(10'000'000, false).applied);
  early.start();
  EXPECT_EQ(early.ceiling(), 4'354'000u);
  EXPECT_EQ(early.budget(), 500'000u);
}

TEST_F(HostProgramBudgetTest, PausesBelowWhatThePictureNeedsNextToTheReturnAudio) {
  budget.start();
  budget.apply(10'000'000, true);
  const auto low = budget.apply(132'570, false);
  EXPECT_TRUE(low.paused);
  EXPECT_TRUE(low.pauseChanged);
  EXPECT_FALSE(budget.noteSubmit());  // a paused program drops pictures
  const auto back = budget.apply(132'572, true);
  EXPECT_FALSE(back.paused);
  EXPECT_TRUE(back.pauseChanged);
  EXPECT_TRUE(budget.noteSubmit());
  EXPECT_FALSE(budget.apply(100'000'001, true).applied);
}

TEST_F(HostProgramBudgetTest, TierFallsAtOnceAndRisesAfterFiveSeconds) {
  budget.setMaxEdge(2560);
  budget.start();
  budget.apply(20'000'000, true);  // wants more than tier 0, waits
  EXPECT_EQ(budget.tier(), 0);      // the start's 500 kbit/s took tier 0 at once
  wait(4.9);
  budget.apply(20'000'000, true);
  EXPECT_EQ(budget.tier(), 0);
  wait(0.2);
  budget.apply(20'000'000, true);  // bounded by the ceiling, the need of 2560 @ 30
  EXPECT_EQ(budget.budget(), 7'741'000u);
  EXPECT_EQ(budget.tier(), 4);
  EXPECT_EQ(budget.targetEdge(), 2560);

  // 2,000,000: 110 % carries 1280 (1935) but not 1920 (4354): tier 2, at once.
  budget.apply(2'000'000, true);
  EXPECT_EQ(budget.tier(), 2);
  EXPECT_EQ(budget.targetEdge(), 1280);
}

TEST_F(HostProgramBudgetTest, AnOddPictureCeilingIsTheLastCandidate) {
  budget.setMaxEdge(1080);
  EXPECT_EQ(budget.tierCandidates(), (std::vector<int32_t>{640, 960, 1280, 1920, 2560, 1080}));
  budget.start();
  budget.setMaxBitrate(0);
  budget.apply(3'000'000, true);
  wait(5);
  budget.apply(3'000'000, true);
  EXPECT_EQ(budget.tier(), 5);
  EXPECT_EQ(budget.targetEdge(), 1080);
}

TEST_F(HostProgramBudgetTest, RembOnlyLowers) {
  budget.start();
  budget.apply(2'000'000, true);
  EXPECT_FALSE(budget.apply(5'000'000, false).applied);
  EXPECT_EQ(budget.budget(), 2'000'000u);
  budget.apply(1'000'000, false);
  EXPECT_EQ(budget.budget(), 1'000'000u);
  EXPECT_EQ(budget.downAt(), clock.nowSeconds());
}

// Brings the budget to `bps` with the feedback ready to act: a first report 2 s ago, a picture just now, no
// settle time or reduction in the way.
void primeFeedback(HostProgramBudget& budget, FakeClock& clock, uint32_t bps) {
  budget.start();
  budget.apply(bps, true);
  clock.advanceSeconds(10);
  budget.guestPlayback(30, true, 0);  // the first report only starts the clock
  clock.advanceSeconds(2);
  budget.noteSubmit();
}

TEST_F(HostProgramBudgetTest, SlowGuestsLowerTheBudgetByTheirFrameRate) {
  struct Case {
    int32_t slowest;
    uint32_t after;
  } cases[] = {{10, 1'500'000}, {15, 1'750'000}, {24, 2'000'000}};
  for (const Case& c : cases) {
    FakeClock fresh{1'000'000'000'000};
    HostProgramBudget b(fresh);
    b.setMaxEdge(1920);
    primeFeedback(b, fresh, 2'000'000);
    b.guestPlayback(c.slowest, true, 0);
    EXPECT_EQ(b.budget(), c.after) << c.slowest;
  }
}

TEST_F(HostProgramBudgetTest, SmoothGuestsRaiseItStepByStep) {
  primeFeedback(budget, clock, 700'000);  // within tier 0, so no tier change holds the feedback back
  budget.guestPlayback(30, true, 0);  // smooth from now on
  EXPECT_EQ(budget.budget(), 700'000u);
  wait(2.5);
  budget.noteSubmit();
  budget.guestPlayback(30, true, 0);
  EXPECT_EQ(budget.budget(), 950'000u);
  wait(1);
  budget.noteSubmit();
  budget.guestPlayback(30, true, 0);  // feedback at most every 2.5 s
  EXPECT_EQ(budget.budget(), 950'000u);

  // No pictures from the studio for 1.5 s: no feedback at all.
  wait(3);
  budget.guestPlayback(10, true, 0);
  EXPECT_EQ(budget.budget(), 950'000u);
}

TEST_F(HostProgramBudgetTest, NoRaiseWithinEightSecondsOfAReduction) {
  primeFeedback(budget, clock, 2'000'000);
  budget.apply(1'000'000, false);  // REMB
  for (int i = 0; i < 3; ++i) {
    wait(2.5);
    budget.noteSubmit();
    budget.guestPlayback(30, true, 0);
  }
  EXPECT_EQ(budget.budget(), 1'000'000u);  // 7.5 s after the reduction
  wait(2.5);
  budget.noteSubmit();
  budget.guestPlayback(30, true, 0);
  EXPECT_EQ(budget.budget(), 1'250'000u);
}

TEST_F(HostProgramBudgetTest, GuestsWithoutAFrameRateLowerItToTheirDownload) {
  budget.start();
  budget.apply(2'000'000, true);
  budget.guestPlayback(1000, false, 1'000'000);
  EXPECT_EQ(budget.budget(), 800'000u);
  budget.guestPlayback(1000, false, 5'000'000);  // never raised this way
  EXPECT_EQ(budget.budget(), 800'000u);
}

}  // namespace
}  // namespace brevanta
