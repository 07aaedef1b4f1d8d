#include "ui/control_button.h"

#include "ui/icons.h"

#include <QPainter>

namespace brevanta {

ControlButton::ControlButton(bool destructive, QWidget* parent) : QAbstractButton(parent), destructive_(destructive) {
  setFixedSize(42, 42);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
}

void ControlButton::setFace(const QString& iconName, QStyle::StandardPixmap fallback, const QString& text,
                            bool highlighted) {
  highlighted_ = highlighted && !destructive_;
  iconName_ = iconName;
  fallback_ = fallback;
  setText(text);
  setToolTip(text);
  setAccessibleName(text);
  update();
}

void ControlButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  QColor circle = destructive_ ? QColor(255, 59, 48) : highlighted_ ? QColor(255, 255, 255, 230)
                                                                    : QColor(255, 255, 255, 51);
  if (isDown()) circle = circle.darker(130);
  p.setBrush(circle);
  p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
  const QColor glyph = highlighted_ ? Qt::black : Qt::white;
  const int side = 20;
  p.drawPixmap((width() - side) / 2, (height() - side) / 2, tintedPixmap(iconName_, fallback_, glyph, side));
  if (hasFocus()) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(palette().color(QPalette::Highlight), 2));
    p.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
  }
}

}  // namespace brevanta
