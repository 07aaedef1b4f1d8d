#include "ui/picture_view.h"

#include "ui/gui_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace brevanta {
namespace {

using testing::guiApp;
using testing::spin;
using testing::testPicture;

bool near(QColor a, QColor b, int tolerance = 24) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

class PictureViewTest : public ::testing::Test {
protected:
  void SetUp() override { guiApp(); }
  QImage render(QWidget& w) { return w.grab().toImage(); }
  ProgramScreen screen_;
};

TEST(PictureGeometry, FitKeepsAspectAndCentres) {
  struct Case {
    QSize picture;
    QRect area;
    QRect expected;
  } cases[] = {
      {{1600, 900}, {0, 0, 400, 400}, {0, 87, 400, 225}},   // wide: bars above and below
      {{900, 1600}, {0, 0, 400, 400}, {87, 0, 225, 400}},   // tall: bars left and right
      {{500, 500}, {0, 0, 400, 300}, {50, 0, 300, 300}},    // square in a wide area
      {{640, 480}, {10, 20, 640, 480}, {10, 20, 640, 480}}, // exact
      {{0, 480}, {0, 0, 100, 100}, {}},                     // nothing to show
  };
  for (const Case& c : cases) EXPECT_EQ(fittedRect(c.picture, c.area), c.expected) << c.picture.width();
}

TEST(PictureGeometry, FillCropsTheOverhangingSidesAtTheCentre) {
  // A 4:3 landscape camera in the 120 x 160 portrait tile: the middle 3/4 of the height's width is kept.
  EXPECT_EQ(filledSourceRect({640, 480}, {120, 160}), QRectF(140, 0, 360, 480));
  // A portrait picture in a landscape area: top and bottom are cut.
  EXPECT_EQ(filledSourceRect({480, 640}, {160, 120}), QRectF(0, 140, 480, 360));
  EXPECT_EQ(filledSourceRect({300, 300}, {300, 300}), QRectF(0, 0, 300, 300));
}

TEST_F(PictureViewTest, ProgramIsFittedOnBlackForWideTallAndSquarePictures) {
  PictureView view(screen_, PictureView::Mode::fit);
  view.resize(200, 200);
  view.show();
  const QColor red(220, 40, 40);
  struct Case {
    int w, h;
    QPoint black;  // a point in the bars (or none)
  } cases[] = {{400, 100, {100, 10}}, {100, 400, {10, 100}}, {300, 300, {-1, -1}}};
  for (const Case& c : cases) {
    screen_.enqueue(testPicture(c.w, c.h, red));
    // Converted for the view: each of the three fits the 200 x 200 view at another size.
    const QSize shown = QSize(c.w, c.h).scaled(200, 200, Qt::KeepAspectRatio);
    ASSERT_TRUE(testing::spinUntil([&] { return view.image().size() == shown; })) << c.w << "x" << c.h;
    QImage image = render(view);
    EXPECT_TRUE(near(image.pixelColor(100, 100), red)) << c.w << "x" << c.h;
    if (c.black.x() >= 0) {
      EXPECT_EQ(image.pixelColor(c.black), QColor(Qt::black)) << c.w << "x" << c.h;
    } else {
      EXPECT_TRUE(near(image.pixelColor(2, 2), red));
    }
  }
  // Resizing converts the same picture once more, for the new size.
  const int conversions = view.conversions();
  view.resize(400, 100);
  ASSERT_TRUE(testing::spinUntil([&] { return view.conversions() == conversions + 1; }));
  EXPECT_EQ(view.image().size(), QSize(100, 100));
  QImage wide = render(view);
  EXPECT_EQ(wide.pixelColor(10, 50), QColor(Qt::black));
  EXPECT_TRUE(near(wide.pixelColor(200, 50), red));
  EXPECT_EQ(view.conversions(), conversions + 1);
}

TEST_F(PictureViewTest, EachPictureIsConvertedOnceHoweverOftenItIsPainted) {
  PictureView view(screen_, PictureView::Mode::fit);
  view.resize(160, 90);
  view.show();
  screen_.enqueue(testPicture(320, 180, QColor(30, 200, 30)));
  ASSERT_TRUE(testing::spinUntil([&] { return view.conversions() == 1; }));
  for (int i = 0; i < 5; ++i) view.repaint();
  spin(20);
  EXPECT_EQ(view.conversions(), 1);
  EXPECT_EQ(view.image().size(), QSize(160, 90));  // converted at the size it is shown at

  screen_.reset();  // the session ended: black
  ASSERT_TRUE(testing::spinUntil([&] { return view.image().isNull(); }));
  EXPECT_EQ(render(view).pixelColor(80, 45), QColor(Qt::black));
}

TEST_F(PictureViewTest, SelfViewIsMirroredAndFillsItsTile) {
  PictureView view(screen_, PictureView::Mode::mirroredFill);
  view.resize(120, 160);
  const QColor red(220, 40, 40), blue(40, 40, 220);
  // The camera's left half red, right half blue: a mirror shows blue on the left.
  screen_.enqueue(testPicture(640, 480, red, blue));
  ASSERT_TRUE(testing::spinUntil([&] { return !view.image().isNull(); }));
  QImage image = render(view);
  EXPECT_TRUE(near(image.pixelColor(10, 80), blue));
  EXPECT_TRUE(near(image.pixelColor(110, 80), red));
  // Filled: no black bars at the top or bottom although the picture is landscape.
  EXPECT_TRUE(near(image.pixelColor(10, 1), blue));
  EXPECT_TRUE(near(image.pixelColor(110, 158), red));

  // The worker makes the tile as it is shown, rounded corners included: the repaint only copies it.
  view.setTileLook(12, false);
  ASSERT_TRUE(testing::spinUntil([&] { return view.image().pixelColor(0, 0).alpha() == 0; }));
  EXPECT_EQ(view.image().size(), QSize(120, 160));
  EXPECT_TRUE(near(view.image().pixelColor(10, 80), blue));
  EXPECT_TRUE(near(view.image().pixelColor(110, 80), red));
}

TEST_F(PictureViewTest, NotificationsFromAnotherThreadReachEveryViewOfTheScreen) {
  auto view = std::make_unique<PictureView>(screen_, PictureView::Mode::fit);
  PictureView second(screen_, PictureView::Mode::fit);
  std::thread decoder([this] { screen_.enqueue(testPicture(64, 48, QColor(200, 200, 30))); });
  decoder.join();
  ASSERT_TRUE(testing::spinUntil([&] {
    return view->image().size() == QSize(64, 48) && second.image().size() == QSize(64, 48);
  }));

  // One view going away leaves the other watching.
  view.reset();
  std::thread late([this] { screen_.enqueue(testPicture(32, 24, QColor(10, 10, 10))); });
  late.join();
  EXPECT_TRUE(testing::spinUntil([&] { return second.image().size() == QSize(32, 24); }));
}

}  // namespace
}  // namespace brevanta
