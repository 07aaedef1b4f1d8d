/*
 * Draws a round icon button whose colours come from its kind, highlight, press and focus.
 * setFace() stores the face and asks for a repaint; paintEvent() derives the colours and hands
 * them to look_ as a key along with the drawing.
 */
#include "ui/control_button.h"

#include "ui/icons.h"

#include <QPainter>

namespace brevanta {

ControlButton::ControlButton(bool destructive, QWidget* parent) : QAbstractButton(parent), destructive_(destructive) {
  setFixedSize(42, 42);
  setCursor(Qt::PointingHandCursor);
  // A mouse click does not take the focus, so the focus ring is for keyboard users.
  setFocusPolicy(Qt::TabFocus);
}

void ControlButton::setFace(const QString& iconName, QStyle::StandardPixmap fallback, const QString& text,
                            bool highlighted) {
  // A destructive button stays red with a white icon, even if the caller asks for a highlight.
  highlighted_ = highlighted && !destructive_;
  iconName_ = iconName;
  fallback_ = fallback;
  setText(text);
  setToolTip(text);
  setAccessibleName(text);
  update();
}

void ControlButton::paintEvent(QPaintEvent*) {
  QColor circle = destructive_ ? QColor(255, 59, 48) : highlighted_ ? QColor(255, 255, 255, 230)
                                                                    : QColor(255, 255, 255, 51);
  if (isDown()) circle = circle.darker(130);
  const QColor glyph = highlighted_ ? Qt::black : Qt::white;
  const QColor ring = hasFocus() ? palette().color(QPalette::Highlight) : QColor(Qt::transparent);
  const QString key = QString("%1 %2 %3 %4 %5").arg(iconName_).arg(fallback_).arg(circle.rgba()).arg(glyph.rgba()).arg(ring.rgba());
  QPainter p(this);
  look_.paint(p, *this, key, [&](QPainter& q) {
    q.setRenderHint(QPainter::Antialiasing);
    q.setPen(Qt::NoPen);
    q.setBrush(circle);
    q.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    const int side = 20;
    q.drawPixmap((width() - side) / 2, (height() - side) / 2, tintedPixmap(iconName_, fallback_, glyph, side));
    if (ring.alpha() > 0) {
      q.setBrush(Qt::NoBrush);
      q.setPen(QPen(ring, 2));
      // The pen is 2 wide and centred on an ellipse inset by 1, so the ring just reaches the
      // widget's edge.
      q.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
    }
  });
}

}  // namespace brevanta
