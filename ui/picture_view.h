// Views of a ProgramScreen: the host's program picture fitted on black with its aspect kept, and the
// guest's own camera picture mirrored and centre-cropped to fill its tile. Each new picture is converted
// once, when it arrives; paints only draw the converted image.
#pragma once

#include "session/program_screen.h"

#include <QImage>
#include <QWidget>

#include <memory>

namespace brevanta {

// Where a picture of `picture` size goes inside `area`: as large as fits, aspect kept, centred.
QRect fittedRect(QSize picture, QRect area);
// The part of a `picture` that fills an `area` of another aspect: centred, cut at the sides that overhang.
QRectF filledSourceRect(QSize picture, QSizeF area);

// The picture as an image of the same size, or a null image for black (no picture, or one that could
// not be converted).
QImage pictureImage(const ProgramPicture& picture);

class PictureView : public QWidget {
  Q_OBJECT
public:
  enum class Mode { fit, mirroredFill };

  // Watches `screen` for as long as the view lives; other views may watch the same screen.
  PictureView(ProgramScreen& screen, Mode mode, QWidget* parent = nullptr);
  ~PictureView() override;

  // The converted newest picture (null: black).
  const QImage& image() const { return image_; }
  // How many pictures were converted (one per new picture, however often the view paints).
  int conversions() const { return conversions_; }

  // Rounded corners and a faint outline, for the self tile.
  void setTileLook(qreal cornerRadius, bool outline);
  void setOpacity(qreal opacity);
  qreal opacity() const { return opacity_; }

signals:
  void clicked();

public slots:
  // Takes the screen's newest picture and converts it when it is new.
  void takePicture();

protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

private:
  struct Link;

  ProgramScreen& screen_;
  Mode mode_;
  std::shared_ptr<Link> link_;
  int watcher_ = 0;
  QImage image_;
  uint64_t sequence_ = 0;
  int conversions_ = 0;
  qreal cornerRadius_ = 0;
  bool outline_ = false;
  qreal opacity_ = 1.0;
};

}  // namespace brevanta
