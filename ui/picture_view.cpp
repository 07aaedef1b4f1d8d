#include "ui/picture_view.h"

#include "platform/pixel_transfer.h"
#include "platform/serial_queue.h"
#include "ui/queued_call.h"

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

namespace {

void paintTile(QPainter& p, QRectF bounds, const QImage& image, TileLook look) {
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  QPainterPath clip;
  if (look.cornerRadius > 0) {
    clip.addRoundedRect(bounds, look.cornerRadius, look.cornerRadius);
    p.setClipPath(clip);
  }
  p.fillRect(bounds, Qt::black);
  if (!image.isNull()) {
    // Mirrored like a looking glass: flip about the vertical centre line, then fill.
    p.save();
    p.translate(bounds.width(), 0);
    p.scale(-1, 1);
    p.drawImage(bounds, image, filledSourceRect(image.size(), bounds.size()));
    p.restore();
  }
  if (look.outline) {
    p.setClipping(false);
    p.setPen(QPen(QColor(255, 255, 255, 77), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5), look.cornerRadius, look.cornerRadius);
  }
}

}  // namespace

QImage tileImage(const QImage& image, QSize area, TileLook look, qreal dpr) {
  if (image.isNull() || area.isEmpty()) return image;
  QImage tile(area, QImage::Format_ARGB32_Premultiplied);
  tile.setDevicePixelRatio(dpr);
  tile.fill(Qt::transparent);
  QPainter p(&tile);
  paintTile(p, QRectF(QPointF(0, 0), tile.deviceIndependentSize()), image, look);
  return tile;
}

void paintFitted(QPainter& p, QRect area, const QImage& image) {
  const QSize own = image.deviceIndependentSize().toSize();
  const QRect target = image.isNull() ? QRect() : fittedRect(own, area);
  for (const QRect& bar : QRegion(area).subtracted(target)) p.fillRect(bar, Qt::black);
  if (target.isEmpty()) return;
  if (target.size() == own) {
    p.drawImage(target.topLeft(), image);
    return;
  }
  // Made for another size: scaled until the worker has the picture at this one.
  p.save();
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(target, image);
  p.restore();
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
  qreal dpr = 1;                // `m`
  TileLook look;                // `m`; filled views only
  bool busy = false;            // `m`; a conversion runs or is queued
  bool again = false;           // `m`; something changed while it ran
  PixelTransfer transfer;       // the worker's only, as are the two below
  uint64_t doneSequence = 0;
  QSize doneSize;
  TileLook doneLook;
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
      qreal ratio;
      TileLook tile;
      {
        std::lock_guard<std::mutex> lock(m);
        again = false;
        size = area;
        ratio = dpr;
        tile = look;
      }
      const ProgramPicture picture = screen.takeNewest(watcher.load());
      const QSize own = picture.buffer ? QSize(picture.buffer->width(), picture.buffer->height()) : QSize();
      const QSize shown = shownSize(own, size, fill);
      // Nothing new (a notification for a picture already shown, or a size it is already shown at).
      const bool same = picture.sequence == doneSequence && shown == doneSize && tile == doneLook;
      doneSequence = picture.sequence;
      doneSize = shown;
      doneLook = tile;
      QImage image = same ? QImage() : pictureImage(picture, transfer, shown);
      if (fill) {
        image = tileImage(image, size.isEmpty() ? image.size() : size, tile, ratio);
      } else {
        image.setDevicePixelRatio(ratio);
      }
      std::lock_guard<std::mutex> lock(m);
      if (view && !same) {
        postQueuedCall(view, [view = view, image = std::move(image)]() mutable { view->showImage(std::move(image)); });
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
  look_ = {cornerRadius, outline};
  {
    std::lock_guard<std::mutex> lock(link_->m);
    link_->look = look_;
  }
  Link::request(link_);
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
    link_->dpr = devicePixelRatioF();
  }
  Link::request(link_);
}

void PictureView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setOpacity(opacity_);
  if (mode_ == Mode::fit) {
    paintFitted(p, rect(), image_);
  } else if (!image_.isNull() && image_.deviceIndependentSize() == QSizeF(size())) {
    p.drawImage(QPoint(0, 0), image_);  // already mirrored, cut, rounded and outlined
  } else if (!image_.isNull()) {
    // Made for another size: cut and scaled until the worker has the picture at this one.
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF(rect()), image_, filledSourceRect(image_.size(), QSizeF(size()) * image_.devicePixelRatio()));
  } else {
    paintTile(p, rect(), QImage(), look_);
  }
}

void PictureView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
  QWidget::mouseReleaseEvent(event);
}

}  // namespace brevanta
