// Views of a ProgramScreen: the host's program picture fitted on black with its aspect kept, and the
// guest's own camera picture mirrored and centre-cropped to fill its tile. Each new picture is converted
// once, on the view's own worker thread, straight to the size it is shown at (again when the view's size
// changes); the tile is also mirrored, rounded and outlined there. The interface's thread only copies the
// finished image into the window: no scaling, clipping or antialiased edge, which Qt would hand to its
// thread pool and wait for on a busy machine.
#pragma once

#include "session/program_screen.h"

#include <QImage>
#include <QPainter>
#include <QWidget>

#include <memory>

namespace brevanta {

// Where a picture of `picture` size goes inside `area`: as large as fits, aspect kept, centred.
QRect fittedRect(QSize picture, QRect area);
// The part of a `picture` that fills an `area` of another aspect: centred, cut at the sides that overhang.
QRectF filledSourceRect(QSize picture, QSizeF area);

class PixelTransfer;

// The picture as an image of `size` (its own size when empty), or a null image for black (no picture, or
// one that could not be converted). `transfer` keeps its scaler for the next picture of the same sizes.
QImage pictureImage(const ProgramPicture& picture, PixelTransfer& transfer, QSize size = {});
// The size a picture is converted to for an `area` (device pixels): fitted inside it, or, filling it,
// covering it with the overhang cut afterwards.
QSize shownSize(QSize picture, QSize area, bool fill);

// How a filled tile looks: its corners and outline.
struct TileLook {
  qreal cornerRadius = 0;
  bool outline = false;
  bool operator==(const TileLook&) const = default;
};
// `image` (covering `area`) as the tile shows it: mirrored, its overhang cut at the centre, rounded and
// outlined, at exactly `area` (device pixels; `look` in pixels of a device-pixel ratio `dpr`).
QImage tileImage(const QImage& image, QSize area, TileLook look, qreal dpr = 1);
// Paints `image` fitted on black into `area`. An image already at its fitted size is copied as it is.
void paintFitted(QPainter& p, QRect area, const QImage& image);

class PictureView : public QWidget {
  Q_OBJECT
public:
  enum class Mode { fit, mirroredFill };

  // Watches `screen` for as long as the view lives; other views may watch the same screen.
  PictureView(ProgramScreen& screen, Mode mode, QWidget* parent = nullptr);
  ~PictureView() override;

  // The converted newest picture at the size it is shown at (null: black).
  const QImage& image() const { return image_; }
  // How many converted pictures arrived (one per new picture or new size, however often the view paints).
  int conversions() const { return conversions_; }

  // Rounded corners and a faint outline, for the self tile (made by the worker with the next picture).
  void setTileLook(qreal cornerRadius, bool outline);
  void setOpacity(qreal opacity);
  qreal opacity() const { return opacity_; }

signals:
  void clicked();

public slots:
  // Has the worker take the screen's newest picture and convert it for the view's present size.
  void takePicture();

protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

private:
  struct Link;
  void showImage(QImage image);

  ProgramScreen& screen_;
  Mode mode_;
  std::shared_ptr<Link> link_;
  QImage image_;
  int conversions_ = 0;
  TileLook look_;
  qreal opacity_ = 1.0;
};

}  // namespace brevanta
