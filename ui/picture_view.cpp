#include "ui/picture_view.h"

#include "platform/pixel_transfer.h"

#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cstdlib>
#include <mutex>

namespace brevanta {

QRect fittedRect(QSize picture, QRect area) {
  if (picture.isEmpty() || area.isEmpty()) return {};
  QSize size = picture.scaled(area.size(), Qt::KeepAspectRatio);
  return QRect(area.x() + (area.width() - size.width()) / 2, area.y() + (area.height() - size.height()) / 2,
               size.width(), size.height());
}

QRectF filledSourceRect(QSize picture, QSizeF area) {
  if (picture.isEmpty() || area.isEmpty()) return {};
  const qreal pictureAspect = qreal(picture.width()) / picture.height();
  const qreal areaAspect = area.width() / area.height();
  if (pictureAspect > areaAspect) {
    const qreal w = picture.height() * areaAspect;
    return QRectF((picture.width() - w) / 2, 0, w, picture.height());
  }
  const qreal h = picture.width() / areaAspect;
  return QRectF(0, (picture.height() - h) / 2, picture.width(), h);
}

QImage pictureImage(const ProgramPicture& picture) {
  if (!picture.buffer) return {};
  const PixelBuffer& src = *picture.buffer;
  // The image's memory is the conversion's target, so the picture is copied exactly once. The scaler's
  // vector code writes whole aligned blocks, so rows are padded to 64 bytes and a spare row follows.
  constexpr size_t kAlign = 64;
  const size_t stride = (static_cast<size_t>(src.width()) * 4 + kAlign - 1) / kAlign * kAlign;
  void* memory = std::aligned_alloc(kAlign, stride * (static_cast<size_t>(src.height()) + 1));
  if (!memory) return {};
  QImage image(static_cast<uchar*>(memory), src.width(), src.height(), static_cast<qsizetype>(stride),
               QImage::Format_RGB32, [](void* p) { std::free(p); }, memory);
  auto target = PixelBuffer::wrap(PixelFormat::BGRA, src.width(), src.height(),
                                  {static_cast<uint8_t*>(memory), nullptr, nullptr}, {static_cast<int>(stride), 0, 0},
                                  nullptr);
  if (!target) return {};
  // One transfer object per thread: its scaler is kept for the next picture of the same size.
  thread_local PixelTransfer transfer;
  if (!transfer.transfer(src, *target)) return {};
  return image;
}

struct PictureView::Link {
  std::mutex m;
  PictureView* view = nullptr;
};

PictureView::PictureView(ProgramScreen& screen, Mode mode, QWidget* parent)
    : QWidget(parent), screen_(screen), mode_(mode), link_(std::make_shared<Link>()) {
  link_->view = this;
  setAttribute(Qt::WA_OpaquePaintEvent, mode == Mode::fit);
  std::weak_ptr<Link> weak = link_;
  // The notification comes on the decoder's (or camera's) thread; the picture is taken on the main thread.
  watcher_ = screen_.watch([weak] {
    auto link = weak.lock();
    if (!link) return;
    std::lock_guard<std::mutex> lock(link->m);
    if (link->view) QMetaObject::invokeMethod(link->view, &PictureView::takePicture, Qt::QueuedConnection);
  });
  takePicture();
}

PictureView::~PictureView() {
  screen_.unwatch(watcher_);
  std::lock_guard<std::mutex> lock(link_->m);
  link_->view = nullptr;
}

void PictureView::setTileLook(qreal cornerRadius, bool outline) {
  cornerRadius_ = cornerRadius;
  outline_ = outline;
  update();
}

void PictureView::setOpacity(qreal opacity) {
  if (opacity_ == opacity) return;
  opacity_ = opacity;
  update();
}

void PictureView::takePicture() {
  ProgramPicture picture = screen_.takeNewest(watcher_);
  if (picture.sequence == sequence_) return;
  sequence_ = picture.sequence;
  image_ = pictureImage(picture);
  ++conversions_;
  update();
}

void PictureView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF bounds = rect();
  QPainterPath clip;
  if (cornerRadius_ > 0) {
    clip.addRoundedRect(bounds, cornerRadius_, cornerRadius_);
    p.setClipPath(clip);
  }
  p.setOpacity(opacity_);
  p.fillRect(bounds, Qt::black);
  if (!image_.isNull()) {
    if (mode_ == Mode::fit) {
      p.drawImage(fittedRect(image_.size(), rect()), image_);
    } else {
      // Mirrored like a looking glass: flip about the vertical centre line, then fill.
      p.save();
      p.translate(bounds.width(), 0);
      p.scale(-1, 1);
      p.drawImage(bounds, image_, filledSourceRect(image_.size(), bounds.size()));
      p.restore();
    }
  }
  if (outline_) {
    p.setClipping(false);
    p.setPen(QPen(QColor(255, 255, 255, 77), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius_, cornerRadius_);
  }
}

void PictureView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
  QWidget::mouseReleaseEvent(event);
}

}  // namespace brevanta
