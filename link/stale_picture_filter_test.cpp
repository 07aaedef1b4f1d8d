#include "link/stale_picture_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace brevanta {
namespace {

struct Picture {
  double timestamp;  // seconds of media time
  double arrival;    // seconds of the receiver's clock
};

// `seconds` of 30 fps pictures from media time `from`, arriving `delay` after their media time on the
// receiver's clock (plus a little jitter), or all within `burst` seconds from `burstAt` when given.
std::vector<Picture> pictures(double from, double seconds, double delay, double burstAt = -1, double burst = 0) {
  std::vector<Picture> out;
  const int n = static_cast<int>(std::lround(seconds * 30));
  for (int i = 0; i < n; ++i) {
    const double t = from + i / 30.0;
    const double jitter = 0.04 * ((i * 7) % 5) / 4.0;  // 0 to 40 ms
    out.push_back({t, burstAt >= 0 ? burstAt + burst * i / n : t + delay + jitter});
  }
  return out;
}

uint32_t ticks(double seconds, uint32_t base) { return base + static_cast<uint32_t>(std::llround(seconds * 90'000.0)); }

TEST(StalePictureFilterTest, DropsTheBacklogOfAStallAndShowsThePresent) {
  struct Case {
    const char* name;
    uint32_t base;
    double backlog;  // seconds of media time held on the way
    double drain;    // seconds over which it arrives
  } cases[] = {
      {"burst", 1000, 3, 0.1},
      {"slow drain", 1000, 6, 1.5},
      {"across the timestamp wrap", 0xffff0000u, 3, 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StalePictureFilter filter;
    for (const Picture& p : pictures(0, 5, 0.05)) EXPECT_TRUE(filter.take(ticks(p.timestamp, c.base), p.arrival));
    // 20 s of stall; the held pictures (media time 5 s on) arrive in one go, then the live ones.
    for (const Picture& p : pictures(5, c.backlog, 0, 25, c.drain)) {
      EXPECT_FALSE(filter.take(ticks(p.timestamp, c.base), p.arrival)) << p.timestamp;
    }
    const double liveFrom = 25 + c.drain;
    for (const Picture& p : pictures(liveFrom, 3, 0.05)) EXPECT_TRUE(filter.take(ticks(p.timestamp, c.base), p.arrival));
    EXPECT_EQ(filter.dropped(), static_cast<uint64_t>(std::lround(c.backlog * 30)));
  }
}

TEST(StalePictureFilterTest, KeepsLateButPacedPictures) {
  StalePictureFilter filter;
  // Jitter up to 0.8 s on single pictures is not a backlog.
  const auto steady = pictures(0, 10, 0.05);
  for (size_t i = 0; i < steady.size(); ++i) {
    const double extra = i % 50 == 0 ? 0.8 : 0;
    EXPECT_TRUE(filter.take(ticks(steady[i].timestamp, 7), steady[i].arrival + extra)) << i;
  }
  // The stream's timestamps jump back a minute (a new source behind the same subscription): after a
  // second at real-time pace the new timeline is the present.
  int shown = 0, droppedFirst = 0;
  for (const Picture& p : pictures(10 - 60, 5, 60.05)) {
    const bool taken = filter.take(ticks(p.timestamp, 7), p.arrival);
    shown += taken;
    if (!taken && shown == 0) ++droppedFirst;
  }
  EXPECT_GE(droppedFirst, 29);
  EXPECT_LE(droppedFirst, 32);
  EXPECT_EQ(shown, 150 - droppedFirst);
  // A timeline that jumps ahead is on time at once.
  for (const Picture& p : pictures(500, 1, 15.1 - 500)) EXPECT_TRUE(filter.take(ticks(p.timestamp, 7), p.arrival));
}

}  // namespace
}  // namespace brevanta
