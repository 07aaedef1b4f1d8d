// A widget's own look painted once into an image and copied into the window at every later repaint.
// Widgets over the program picture repaint with each of its pictures; drawing their antialiased shapes
// anew each time makes Qt split the fill over its thread pool and wait for it, which on a busy machine
// holds the interface's thread far longer than the drawing itself.
#pragma once

#include <QImage>
#include <QString>

#include <functional>

class QPainter;
class QWidget;

namespace brevanta {

class PaintedLook {
public:
  // Paints `widget`'s look for `key` at the widget's present size and pixel ratio: drawn by `draw` into a
  // transparent image when any of them changed, copied from that image otherwise.
  void paint(QPainter& p, const QWidget& widget, const QString& key, const std::function<void(QPainter&)>& draw);
  // How often the look was drawn anew.
  int draws() const { return draws_; }

private:
  QImage image_;
  QString key_;
  int draws_ = 0;
};

}  // namespace brevanta
