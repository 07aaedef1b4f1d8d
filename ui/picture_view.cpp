#include "ui/picture_view.h"

#include "platform/pixel_transfer.h"
#include "platform/serial_queue.h"

#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <atomic>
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

QSize shownSize(QSize picture, QSize area, bool fill) {
  if (picture.isEmpty() || area.isEmpty()) return picture;
  return picture.scaled(area, fill ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio).expandedTo({1, 1});
}

QImage pictureImage(const ProgramPicture& picture, PixelTransfer& transfer, QSize size) {
  if (!picture.buffer) return {};
  const PixelBuffer& src = *picture.buffer;
  if (size.isEmpty()) size = QSize(src.width(), src.height());
  // The image's memory is the conversion's target, so the picture is copied exactly once. The scaler's
  // vector code writes whole aligned blocks, so rows are padded to 64 bytes and a spare row follows.
  constexpr size_t kAlign = 64;
  const size_t stride = (static_cast<size_t>(size.width()) * 4 + kAlign - 1) / kAlign * kAlign;
  void* memory = std::aligned_alloc(kAlign, stride * (static_cast<size_t>(size.height()) + 1));
  if (!memory) return {};
  QImage image(static_cast<uchar*>(memory), size.width(), size.height(), static_cast<qsizetype>(stride),
               QImage::Format_RGB32, [](void* p) { std::free(p); }, memory);
  auto target = PixelBuffer::wrap(PixelFormat::BGRA, size.width(), size.height(),
                                  {static_cast<uint8_t*>(memory), nullptr, nullptr}, {static_cast<int>(stride), 0, 0},
                                  nullptr);
  if (!target) return {};
  if (!transfer.transfer(src, *target)) return {};
  return image;
}

// What the view and its worker share. The view may go while the worker converts: the result is then
// dropped under `m`.
struct PictureView::Link {
  explicit Link(ProgramScreen& s, bool f) : screen(s), fill(f) {}

  ProgramScreen& screen;
  const bool fill;
  std::mutex m;
  PictureView* view = nullptr;  // `m`
  QSize area;                   // `m`; device pixels
  bool busy = false;            // `m`; a conversion runs or is queued
  bool again = false;           // `m`; something changed while it ran
  PixelTransfer transfer;       // the worker's only, as are the two below
  uint64_t doneSequence = 0;
  QSize doneSize;
  // Set once the view watches the screen; a notification may come before, and the view's own first
  // request re-arms it once it is set.
  std::atomic<int> watcher{0};
  SerialQueue worker{"brevanta.ui.picture"};

  // Any thread: one conversion at a time; what arrives meanwhile is taken by the next.
  static void request(const std::shared_ptr<Link>& link) {
    {
      std::lock_guard<std::mutex> lock(link->m);
      if (link->busy) {
        link->again = true;
        return;
      }
      link->busy = true;
    }
    std::weak_ptr<Link> weak = link;
    link->worker.async([weak] {
      if (auto self = weak.lock()) self->convert();
    });
  }

  void convert() {
    for (;;) {
      QSize size;
      {
        std::lock_guard<std::mutex> lock(m);
        again = false;
        size = area;
      }
      const ProgramPicture picture = screen.takeNewest(watcher.load());
      const QSize own = picture.buffer ? QSize(picture.buffer->width(), picture.buffer->height()) : QSize();
      const QSize shown = shownSize(own, size, fill);
      // Nothing new (a notification for a picture already shown, or a size it is already shown at).
      const bool same = picture.sequence == doneSequence && shown == doneSize;
      doneSequence = picture.sequence;
      doneSize = shown;
      QImage image = same ? QImage() : pictureImage(picture, transfer, shown);
      std::lock_guard<std::mutex> lock(m);
      if (view && !same) {
        QMetaObject::invokeMethod(view, [view = view, image = std::move(image)]() mutable { view->showImage(std::move(image)); },
                                  Qt::QueuedConnection);
      }
      if (!again) {
        busy = false;
        return;
      }
    }
  }
};

PictureView::PictureView(ProgramScreen& screen, Mode mode, QWidget* parent)
    : QWidget(parent), screen_(screen), mode_(mode), link_(std::make_shared<Link>(screen, mode == Mode::mirroredFill)) {
  link_->view = this;
  setAttribute(Qt::WA_OpaquePaintEvent, mode == Mode::fit);
  std::weak_ptr<Link> weak = link_;
  // The notification comes on the decoder's (or camera's) thread and goes straight to the worker.
  link_->watcher = screen_.watch([weak] {
    if (auto link = weak.lock()) Link::request(link);
  });
  takePicture();
}

PictureView::~PictureView() {
  screen_.unwatch(link_->watcher);
  {
    std::lock_guard<std::mutex> lock(link_->m);
    link_->view = nullptr;
  }
  // A conversion under way still reads the screen, which may go right after the view.
  link_->worker.sync([] {});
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

void PictureView::takePicture() { Link::request(link_); }

void PictureView::showImage(QImage image) {
  image_ = std::move(image);
  ++conversions_;
  update();
}

void PictureView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const QSize area = (QSizeF(size()) * devicePixelRatioF()).toSize();
  {
    std::lock_guard<std::mutex> lock(link_->m);
    if (link_->area == area) return;
    link_->area = area;
  }
  Link::request(link_);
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
