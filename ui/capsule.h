// A translucent rounded panel behind a group of widgets (notices, the device row, the button row): a
// capsule when the radius is left at its default of half the height.
#pragma once

#include <QColor>
#include <QWidget>

#include "ui/painted_look.h"

namespace brevanta {

class Capsule : public QWidget {
  Q_OBJECT
public:
  // `radius` < 0: half the height. The default colour stands in for a thin material over the picture.
  explicit Capsule(QWidget* parent = nullptr, qreal radius = -1, QColor colour = QColor(40, 40, 44, 200));

protected:
  void paintEvent(QPaintEvent*) override;

private:
  qreal radius_;
  QColor colour_;
  PaintedLook look_;
};

}  // namespace brevanta
