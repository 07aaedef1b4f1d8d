/*
 * Pins the bitrate arithmetic and the tier changes with tables of inputs and expected results. The
 * budget tests call pure functions, so their rows are independent of each other. The tier test is
 * different: one CameraTier lives through all its steps, and each row depends on the time and
 * figures of the rows before it.
 */
#include "link/camera_budget.h"
#include "link/camera_tier.h"

#include <gtest/gtest.h>

namespace brevanta {
namespace {

constexpr int64_t kHevc = 0, kH264 = 1;

// The rows sit on the edges of the table: 30 and 31 fps fall in different columns, as do 60 and
// 61. For 1920 x 1080 at 60 fps, H.264 turns 6,000,000 into 9,000,000. A cap of 0 or -1 must leave
// the rate unlimited.
TEST(CameraBudgetTest, NominalBitrateBySizeRateAndCodec) {
  struct Case {
    int32_t w, h, fps;
    int64_t codec;
    int32_t cap, expected;
  } cases[] = {
      {1280, 720, 30, kHevc, 0, 2'000'000},       {1280, 720, 31, kHevc, 0, 3'000'000},
      {1280, 720, 61, kHevc, 0, 4'000'000},       {1920, 1080, 30, kHevc, 0, 4'000'000},
      {1920, 1080, 60, kH264, 0, 9'000'000},      {2560, 1440, 30, kHevc, 0, 8'000'000},
      {3840, 2160, 120, kHevc, 0, 28'000'000},    {3840, 2160, 120, kH264, 0, 42'000'000},
      {1920, 1080, 30, kH264, 5'000'000, 5'000'000}, {1920, 1080, 30, kH264, -1, 6'000'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cappedNominalBitrate(c.w, c.h, c.fps, c.codec, c.cap), c.expected)
        << c.w << "x" << c.h << "@" << c.fps << " codec " << c.codec << " cap " << c.cap;
  }
}

// With a REMB of 3,000,000 and a speed test of 2,500,000, four fifths of the latter is 2,000,000,
// the smaller figure, and nine tenths of that is 1,800,000. In the floor row, 20,000 would give
// 18,000 and is raised to 24,000. The largest wish grows to 150,000,000, so the cap decides.
TEST(CameraBudgetTest, EncoderBudgetFromWishRembAndSpeedTest) {
  struct Case {
    const char* what;
    int32_t cap;
    CameraNetworkFigures figures;
    int32_t expected;
  } cases[] = {
      {"no figures: the cap", 4'000'000, {0, 0, 0, kHevc}, 4'000'000},
      {"no figures, H.264", 6'000'000, {0, 0, 0, kH264}, 6'000'000},
      {"REMB 3 M", 4'000'000, {0, 3'000'000, 0, kHevc}, 2'700'000},
      {"REMB and speed test", 4'000'000, {0, 3'000'000, 2'500'000, kHevc}, 1'800'000},
      {"speed test alone", 4'000'000, {0, 0, 2'500'000, kHevc}, 1'800'000},
      {"H.264 host wish 1000 kbps", 6'000'000, {1'000'000, 0, 0, kH264}, 1'350'000},
      {"host wish wins over REMB", 8'000'000, {1'000'000, 5'000'000, 0, kHevc}, 900'000},
      {"a tiny speed test leaves the cap", 4'000'000, {0, 3'000'000, 1, kHevc}, 4'000'000},
      {"the floor", 4'000'000, {0, 20'000, 0, kHevc}, 24'000},
      {"the largest wish does not overflow", 20'000'000, {100'000'000, 0, 0, kH264}, 20'000'000},
  };
  for (const auto& c : cases) EXPECT_EQ(encoderBudgetWithCap(c.cap, c.figures), c.expected) << c.what;
}

// The audio rate is fed into the room calculation, so one row checks both. At 100,000 the REMB
// passes the 96,000 limit, but the room of 55,500 is below 68,000 and pauses by itself. The eighth
// is rounded down: 319,999 / 8 is 39,999.
TEST(CameraBudgetTest, RembGivesAudioShareAndCameraRoom) {
  struct Case {
    uint32_t remb;
    int32_t audio;
    int64_t room;
    bool paused;
  } cases[] = {
      {90'000, 24'000, 90'000 - 24'000 - 11'250, true},
      {100'000, 32'000, 55'500, true},
      {160'000, 40'000, 100'000, false},
      {319'999, 40'000, 319'999 - 40'000 - 39'999, false},
      {320'000, 48'000, 232'000, false},
      // Less than the audio share: the room is negative and must pause, never wrap around.
      {10'000, 24'000, 10'000 - 24'000 - 1'250, true},
      {0, 24'000, -24'000, true},
  };
  for (const auto& c : cases) {
    const int32_t audio = audioBitrateForBudget(c.remb);
    EXPECT_EQ(audio, c.audio) << c.remb;
    const CameraRoom room = cameraRoomForBudget(c.remb, audio);
    EXPECT_EQ(room.room, c.room) << c.remb;
    EXPECT_EQ(room.paused, c.paused) << c.remb;
  }
}

// The clock starts at 100. The first higher figure comes at 101, so the rise happens at 106 and
// goes to tier 2, the tier of the 1,500,000 seen then. The next stretch starts at 107 and is
// broken at 108; the one from 109 is still too short at 113 and succeeds at 114.
TEST(CameraTierTest, DownAtOnceUpOnlyAfterFiveSecondsWithoutABreak) {
  CameraTier tier;
  double now = 100;
  struct Step {
    double advance;
    uint32_t remb;
    int32_t tier;
    int32_t edge;
  } steps[] = {
      {0, 700'000, 1, 960},       // down at once
      {1, 3'000'000, 1, 960},     // a higher tier is noted
      {1, 3'000'000, 1, 960},     {1, 3'000'000, 1, 960}, {1, 3'000'000, 1, 960}, {1, 3'000'000, 1, 960},
      {1, 1'500'000, 2, 1280},    // 5 s after the first higher figure: straight to the latest figure's tier
      {1, 3'000'000, 2, 1280},    // a new stretch begins
      {1, 1'500'000, 2, 1280},    // equal tier: the stretch breaks
      {1, 3'000'000, 2, 1280},    {4, 3'000'000, 2, 1280}, {1, 3'000'000, 3, 0},
      {1, 100'000, 0, 640},       {1, 599'999, 0, 640},   {1, 600'000, 0, 640},
  };
  int changes = 0;
  for (const auto& s : steps) {
    now += s.advance;
    const auto step = tier.update(s.remb, now);
    changes += step.changed();
    EXPECT_EQ(tier.tier(), s.tier) << "at " << now << " REMB " << s.remb;
    EXPECT_EQ(tier.edge(), s.edge) << "at " << now;
  }
  // The four changes are to tiers 1, 2, 3 and 0; the last row's 600,000 belongs to tier 1 but has
  // not lasted long enough.
  EXPECT_EQ(changes, 4);
}

}  // namespace
}  // namespace brevanta
