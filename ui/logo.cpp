/*
 * Draws one logo design for two uses: an image of a chosen size, and a fixed-size widget that adds
 * a shadow. Both go through drawLogo, whose coordinates belong to a 96-unit tile and are scaled to
 * the rectangle it gets.
 */
#include "ui/logo.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace brevanta {
namespace {

constexpr int kSide = 96;
constexpr qreal kRadius = 22;
constexpr int kShadowBlur = 10;
constexpr int kShadowDown = 4;

void drawLogo(QPainter& p, const QRectF& r) {
  // Only the width sets the scale, so `r` must be square. At a side of 48, s is 0.5 and the corner
  // radius 22 becomes 11.
  const qreal s = r.width() / kSide;
  QPainterPath tile;
  tile.addRoundedRect(r, kRadius * s, kRadius * s);
  QLinearGradient fill(r.topLeft(), r.bottomRight());
  fill.setColorAt(0, QColor(255, 94, 77));
  fill.setColorAt(1, QColor(140, 40, 200));
  p.fillPath(tile, fill);
  p.save();
  p.setClipPath(tile);
  // Two arcs, the broadcast, behind the play mark.
  p.setPen(QPen(QColor(255, 255, 255, 110), 5 * s, Qt::SolidLine, Qt::RoundCap));
  const QPointF c(r.left() + 40 * s, r.center().y());
  for (qreal radius : {30.0, 42.0}) {
    QRectF arc(c.x() - radius * s, c.y() - radius * s, 2 * radius * s, 2 * radius * s);
    // Qt counts arc angles in sixteenths of a degree from three o'clock, so this runs from -40 to
    // +40 degrees, opening to the right.
    p.drawArc(arc, -40 * 16, 80 * 16);
  }
  QPainterPath play;
  play.moveTo(r.left() + 30 * s, r.top() + 28 * s);
  play.lineTo(r.left() + 30 * s, r.top() + 68 * s);
  play.lineTo(r.left() + 64 * s, r.top() + 48 * s);
  play.closeSubpath();
  p.setPen(QPen(Qt::white, 6 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::white);
  p.drawPath(play);
  p.restore();
}

}  // namespace

QImage logoImage(int side) {
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  drawLogo(p, QRectF(0, 0, side, side));
  return image;
}

LogoView::LogoView(QWidget* parent) : QWidget(parent) {
  setFixedSize(sizeHint());
  setAccessibleName(QStringLiteral("Logo"));
}

QSize LogoView::sizeHint() const { return {kSide + 2 * kShadowBlur, kSide + 2 * kShadowBlur}; }

void LogoView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Raised by half the shadow's drop: in the 116-pixel widget the tile starts at 8 and the ungrown
  // shadow ends at 108, leaving 8 on both sides.
  const QRectF tile((width() - kSide) / 2.0, (height() - kSide) / 2.0 - kShadowDown / 2.0, kSide, kSide);
  // A soft shadow of black at 0.4, 4 down: layered rounded rectangles fading outwards.
  p.setPen(Qt::NoPen);
  for (int i = kShadowBlur; i > 0; --i) {
    const qreal grow = i;
    // Alpha goes from 3 for the widest layer to about 34 for the narrowest; the layers overlap, so
    // the shadow darkens towards the tile.
    p.setBrush(QColor(0, 0, 0, static_cast<int>(102.0 / kShadowBlur * (kShadowBlur - i + 1) / 3)));
    p.drawRoundedRect(tile.translated(0, kShadowDown).adjusted(-grow, -grow, grow, grow), kRadius + grow,
                      kRadius + grow);
  }
  drawLogo(p, tile);
}

}  // namespace brevanta
