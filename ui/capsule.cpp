/*
 * Paints a borderless rounded panel in a single colour, working the corner radius out anew at each
 * paint.
 */
#include "ui/capsule.h"

#include <QPainter>

namespace brevanta {

Capsule::Capsule(QWidget* parent, qreal radius, QColor colour) : QWidget(parent), radius_(radius), colour_(colour) {
  setAttribute(Qt::WA_TranslucentBackground);
}

void Capsule::paintEvent(QPaintEvent*) {
  // Follows resizing: at height 40, the default radius gives 20.
  const qreal r = radius_ < 0 ? height() / 2.0 : radius_;
  QPainter p(this);
  look_.paint(p, *this, QString("%1 %2").arg(colour_.rgba()).arg(r), [&](QPainter& q) {
    q.setRenderHint(QPainter::Antialiasing);
    q.setPen(Qt::NoPen);
    q.setBrush(colour_);
    q.drawRoundedRect(QRectF(rect()), r, r);
  });
}

}  // namespace brevanta
