// The application's logo, drawn as vector shapes: a rounded tile with a play mark over broadcast waves.
#pragma once

#include <QImage>
#include <QWidget>

namespace brevanta {

// The logo at `side` pixels (also the window icon).
QImage logoImage(int side);

class LogoView : public QWidget {
  Q_OBJECT
public:
  explicit LogoView(QWidget* parent = nullptr);
  QSize sizeHint() const override;

protected:
  void paintEvent(QPaintEvent*) override;
};

}  // namespace brevanta
