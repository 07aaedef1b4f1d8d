/*
 * Draws a widget's look into an image of device-pixel size and reuses it while key, size and ratio
 * stay the same.
 */
#include "ui/painted_look.h"

#include <QPainter>
#include <QWidget>

namespace brevanta {

void PaintedLook::paint(QPainter& p, const QWidget& widget, const QString& key,
                        const std::function<void(QPainter&)>& draw) {
  const qreal ratio = widget.devicePixelRatioF();
  const QSize size = (QSizeF(widget.size()) * ratio).toSize();
  if (image_.isNull() || key != key_ || image_.size() != size || image_.devicePixelRatio() != ratio) {
    image_ = QImage(size, QImage::Format_ARGB32_Premultiplied);
    // Set before the painter opens, so `draw` works in the widget's logical coordinates on a
    // scaled display.
    image_.setDevicePixelRatio(ratio);
    image_.fill(Qt::transparent);
    QPainter look(&image_);
    draw(look);
    key_ = key;
    ++draws_;
  }
  p.drawImage(QPoint(0, 0), image_);
}

}  // namespace brevanta
