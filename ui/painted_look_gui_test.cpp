/*
 * Checks with a real widget that a look is drawn anew only for a new key or size, counting the
 * draws over repeated grabs of the parent.
 */
#include "ui/painted_look.h"

#include <gtest/gtest.h>

#include <QPainter>
#include <QWidget>

#include "ui/gui_test_support.h"

namespace brevanta {
namespace {

// A round red or blue patch, drawn through its look.
class Patch : public QWidget {
public:
  QColor colour = Qt::red;
  PaintedLook look;

protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // The colour's name is the key, so changing `colour` alone is enough to get a new drawing.
    look.paint(p, *this, colour.name(), [this](QPainter& q) {
      q.setRenderHint(QPainter::Antialiasing);
      q.setPen(Qt::NoPen);
      q.setBrush(colour);
      q.drawEllipse(QRectF(rect()));
    });
  }
};

TEST(PaintedLook, IsDrawnOnceAndCopiedUntilItsKeyOrSizeChanges) {
  testing::guiApp();
  QWidget back;
  back.resize(60, 60);
  back.setStyleSheet("background: rgb(0, 128, 0)");
  Patch patch;
  patch.setParent(&back);
  patch.resize(40, 40);
  for (int i = 0; i < 4; ++i) {
    const QImage shot = back.grab().toImage();
    EXPECT_EQ(shot.pixelColor(20, 20), QColor(Qt::red));
    EXPECT_EQ(shot.pixelColor(1, 1), QColor(0, 128, 0));  // outside the circle the parent shows through
  }
  EXPECT_EQ(patch.look.draws(), 1);

  patch.colour = Qt::blue;
  EXPECT_EQ(back.grab().toImage().pixelColor(20, 20), QColor(Qt::blue));
  patch.resize(50, 50);
  // x 45 lies outside the old 40 px patch, so blue here shows the look was redrawn at the new
  // size.
  EXPECT_EQ(back.grab().toImage().pixelColor(45, 25), QColor(Qt::blue));
  // One draw each for red, blue and the new size.
  EXPECT_EQ(patch.look.draws(), 3);
}

}  // namespace
}  // namespace brevanta
