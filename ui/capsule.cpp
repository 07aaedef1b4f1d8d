#include "ui/capsule.h"

#include <QPainter>

namespace brevanta {

Capsule::Capsule(QWidget* parent, qreal radius, QColor colour) : QWidget(parent), radius_(radius), colour_(colour) {
  setAttribute(Qt::WA_TranslucentBackground);
}

void Capsule::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(colour_);
  const qreal r = radius_ < 0 ? height() / 2.0 : radius_;
  p.drawRoundedRect(QRectF(rect()), r, r);
}

}  // namespace brevanta
