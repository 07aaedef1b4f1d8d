/*
 * Checks the meter twice over: a table of levels goes through the free functions and a shown
 * MicMeter, then the painted pixels are looked at after a NaN. The table reads the bar's target,
 * which setLevel sets at once, while the second test runs the event loop until the animated fill
 * arrives.
 */
#include "ui/mic_meter.h"

#include "ui/gui_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brevanta {
namespace {

using testing::guiApp;
using testing::spin;

TEST(MicMeter, LevelsGiveFillColourAndText) {
  guiApp();
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  // The rows include the edges where a result changes: -12 and -3 keep the lower colour, and -200
  // and 3 lie beyond the bar's span.
  struct Case {
    float level;
    float fill;
    MeterColour colour;
    const char* text;
  } cases[] = {
      {-90, 0, MeterColour::green, "-∞ dB"},   {-89, 0, MeterColour::green, "-∞ dB"},
      {-88.6f, 0, MeterColour::green, "-89 dB"}, {-60, 0, MeterColour::green, "-60 dB"},
      {-30, 0.5f, MeterColour::green, "-30 dB"}, {-12, 0.8f, MeterColour::green, "-12 dB"},
      {-6, 0.9f, MeterColour::yellow, "-6 dB"},  {-3, 0.95f, MeterColour::yellow, "-3 dB"},
      {-1, 59.0f / 60, MeterColour::red, "-1 dB"}, {0, 1, MeterColour::red, "0 dB"},
      {3, 1, MeterColour::red, "3 dB"},          {-200, 0, MeterColour::green, "-∞ dB"},
      // Not a number, either infinity: the floor.
      {nan, 0, MeterColour::green, "-∞ dB"},      {inf, 0, MeterColour::green, "-∞ dB"},
      {-inf, 0, MeterColour::green, "-∞ dB"},
  };
  MicMeter meter;
  meter.resize(meter.sizeHint());
  meter.show();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    // Values such as 0.95 and 59 / 60 have no exact float form, hence the tolerance.
    EXPECT_NEAR(meterFill(c.level), c.fill, 1e-5);
    EXPECT_EQ(meterColour(c.level), c.colour);
    EXPECT_EQ(meterText(c.level), QString::fromUtf8(c.text));
    meter.setLevel(c.level);
    EXPECT_EQ(meter.text(), QString::fromUtf8(c.text));
    EXPECT_TRUE(std::isfinite(meter.level()));
    EXPECT_NEAR(meter.bar().targetFill(), c.fill, 1e-5);
  }
}

TEST(MicMeter, NonFiniteLevelDrawsAnEmptyBar) {
  guiApp();
  MicMeter meter;
  meter.resize(meter.sizeHint());
  meter.show();
  // Filled first, so that the empty bar below results from the NaN and is not just the starting
  // state.
  meter.setLevel(0);
  // The fill animates for 0.08 s.
  EXPECT_TRUE(testing::spinUntil([&] { return meter.bar().fill() == 1.0f; }));
  meter.setLevel(std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(testing::spinUntil([&] { return meter.bar().fill() == 0.0f; }));
  // Only the track is painted: the bar's middle is the track's faint white, not a level colour.
  QImage bar = meter.bar().grab().toImage();
  // The centre of the 110 x 6 bar. A green fill there would set red and green 209 - 48 = 161
  // apart, far over the 10 allowed.
  const QColor middle = bar.pixelColor(55, 3);
  EXPECT_LT(std::abs(middle.red() - middle.green()), 10) << middle.name().toStdString();
}

}  // namespace
}  // namespace brevanta
