// One round control button of the room screen: a 42 x 42 circle with a symbolic icon.
#pragma once

#include <QAbstractButton>
#include <QStyle>

#include "ui/painted_look.h"

namespace brevanta {

class ControlButton : public QAbstractButton {
  Q_OBJECT
public:
  explicit ControlButton(bool destructive, QWidget* parent = nullptr);

  // The face: icon (theme name and fallback), the text (tooltip and accessible name), and whether it is
  // highlighted (white circle, black icon).
  void setFace(const QString& iconName, QStyle::StandardPixmap fallback, const QString& text, bool highlighted);
  bool highlighted() const { return highlighted_; }
  const QString& iconName() const { return iconName_; }
  bool destructive() const { return destructive_; }
  QSize sizeHint() const override { return {42, 42}; }

protected:
  void paintEvent(QPaintEvent*) override;

private:
  bool destructive_;
  bool highlighted_ = false;
  QString iconName_;
  QStyle::StandardPixmap fallback_ = QStyle::SP_CustomBase;
  PaintedLook look_;
};

}  // namespace brevanta
