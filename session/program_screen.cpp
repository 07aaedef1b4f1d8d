#include "session/program_screen.h"

#include <utility>

namespace brevanta {

ProgramScreen::ProgramScreen(const Clock& clock) : clock_(clock) {}

void ProgramScreen::enqueue(PixelBufferRef picture) {
  if (!picture) return;
  std::shared_ptr<const PictureFormat> format;
  uint64_t epoch = 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!format_ || format_->pixelFormat != picture->format() || format_->width != picture->width() ||
        format_->height != picture->height()) {
      format_ = std::make_shared<const PictureFormat>(
          PictureFormat{picture->format(), picture->width(), picture->height()});
    }
    format = format_;
    epoch = epoch_;
  }
  const int64_t now = clock_.nowNanos();

  std::function<void()> notify;
  {
    std::lock_guard<std::mutex> lock(layer_.m);
    if (epoch < layer_.epoch) {
      ++layer_.counts.stale;
      return;
    }
    if (layer_.shown.buffer && layer_.notified) ++layer_.counts.replaced;
    ++layer_.counts.enqueued;
    layer_.epoch = epoch;
    notify = layer_.showLocked(std::move(picture), std::move(format), now, epoch);
  }
  if (notify) notify();
}

std::function<void()> ProgramScreen::Layer::showLocked(PixelBufferRef buffer, std::shared_ptr<const PictureFormat> format,
                                                      int64_t now, uint64_t pictureEpoch) {
  shownEpoch = pictureEpoch;
  shown.buffer = std::move(buffer);
  shown.format = std::move(format);
  shown.shownAtNanos = now;
  ++shown.sequence;
  if (notified) return nullptr;
  notified = true;
  return onPicture;
}

void ProgramScreen::reset() {
  uint64_t epoch = 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    format_.reset();
    epoch = ++epoch_;
  }
  const int64_t now = clock_.nowNanos();
  std::function<void()> notify;
  {
    std::lock_guard<std::mutex> lock(layer_.m);
    if (epoch > layer_.epoch) layer_.epoch = epoch;
    // A picture of the new session may already be there (its enqueue passed the format lock after ours
    // and reached the layer first): it stays.
    if (layer_.shownEpoch < epoch && layer_.shown.buffer) notify = layer_.showLocked(nullptr, nullptr, now, epoch);
  }
  if (notify) notify();
}

void ProgramScreen::setOnPicture(std::function<void()> onPicture) {
  std::lock_guard<std::mutex> lock(layer_.m);
  layer_.onPicture = std::move(onPicture);
}

ProgramPicture ProgramScreen::takeNewest() {
  std::lock_guard<std::mutex> lock(layer_.m);
  layer_.notified = false;
  return layer_.shown;
}

std::shared_ptr<const PictureFormat> ProgramScreen::format() const {
  std::lock_guard<std::mutex> lock(lock_);
  return format_;
}

ProgramScreen::Counts ProgramScreen::counts() const {
  std::lock_guard<std::mutex> lock(layer_.m);
  return layer_.counts;
}

}  // namespace brevanta
