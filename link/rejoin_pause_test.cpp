#include "link/rejoin_pause.h"

#include <gtest/gtest.h>

namespace brevanta {
namespace {

using namespace std::chrono_literals;

// One owner's losses in a row, each at its time on a fake monotonic clock, with the wait each one gets.
TEST(RejoinPauseTest, QuickTriesWhileUnreachableThenGrowingWaits) {
  struct Step {
    double at;  // seconds
    LinkLoss loss;
    std::chrono::milliseconds pause;
  };
  constexpr auto gone = LinkLoss::unreachable;
  constexpr auto noMedia = LinkLoss::noMedia;
  constexpr auto media = LinkLoss::carriedMedia;
  const Step steps[] = {
      // A gateway that takes the join but never the media: 1, 2, 4, 8, 10, 10 s.
      {0, noMedia, 1000ms}, {2, noMedia, 2000ms}, {5, noMedia, 4000ms}, {10, noMedia, 8000ms},
      {19, noMedia, 10000ms}, {30, noMedia, 10000ms},
      // Media flowed: at once, and the waits start over.
      {40, media, 0ms}, {50, noMedia, 1000ms},
      // The gateway went away: every second for 60 s, whatever came before...
      {60, media, 0ms}, {60.2, gone, 1000ms}, {61.3, gone, 1000ms}, {90, gone, 1000ms}, {120.1, gone, 1000ms},
      // ...then growing waits.
      {120.3, gone, 1000ms}, {121.4, gone, 2000ms}, {123.5, gone, 4000ms}, {128, gone, 8000ms},
      {136, gone, 10000ms},
      // Back, but without media: still growing; the next time it goes away, quick tries again.
      {147, noMedia, 10000ms}, {158, gone, 1000ms}, {159, gone, 1000ms},
  };
  RejoinPause pause;
  for (const Step& s : steps) {
    EXPECT_EQ(pause.after(s.loss, static_cast<int64_t>(s.at * 1e9)), s.pause) << "at " << s.at << " s";
  }
  pause.reset();
  EXPECT_EQ(pause.after(noMedia, 200'000'000'000), 1s) << "a new session starts over";
}

}  // namespace
}  // namespace brevanta
