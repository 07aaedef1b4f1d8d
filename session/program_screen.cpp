/*
 * Hands the newest picture from a producer to the views and keeps pictures of ended sessions off
 * the screen. One lock guards the current epoch and the shared format, the other the shown
 * picture, watchers and counts; neither is taken while the other is held. A reset can therefore
 * run between the two steps of an enqueue, so the epoch is read under the first lock and compared
 * under the second. Callbacks are collected under the layer lock and run after its release.
 */
#include "session/program_screen.h"

#include <utility>

namespace brevanta {

ProgramScreen::ProgramScreen(const Clock& clock) : clock_(clock) {}

void ProgramScreen::enqueue(PixelBufferRef picture, std::optional<uint64_t> pictureEpoch) {
  if (!picture) return;
  std::shared_ptr<const PictureFormat> format;
  uint64_t epoch = 0;
  bool ended = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // A picture without an epoch is never ended here; it joins whichever session is current.
    ended = pictureEpoch && *pictureEpoch != epoch_;
    if (!ended) {
      if (!format_ || format_->pixelFormat != picture->format() || format_->width != picture->width() ||
          format_->height != picture->height()) {
        format_ = std::make_shared<const PictureFormat>(
            PictureFormat{picture->format(), picture->width(), picture->height()});
      }
      format = format_;
      epoch = epoch_;
    }
  }
  if (ended) {
    std::lock_guard<std::mutex> lock(layer_.m);
    ++layer_.counts.stale;
    return;
  }
  const int64_t now = clock_.nowNanos();

  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(layer_.m);
    // A reset has run since the format step: with epoch 0 read there and 1 here now, the picture
    // is dropped. That reset has also cleared any format this call made.
    if (epoch < layer_.epoch) {
      ++layer_.counts.stale;
      return;
    }
    if (layer_.shown.buffer && !layer_.shownTaken) ++layer_.counts.replaced;
    ++layer_.counts.enqueued;
    layer_.epoch = epoch;
    callbacks = layer_.showLocked(std::move(picture), std::move(format), now, epoch);
  }
  notify(callbacks);
}

// The caller holds the layer's lock. Callbacks are copied out, so an unwatch during notify cannot
// destroy one that is running.
std::vector<std::function<void()>> ProgramScreen::Layer::showLocked(PixelBufferRef buffer,
                                                                    std::shared_ptr<const PictureFormat> format,
                                                                    int64_t now, uint64_t pictureEpoch) {
  shownEpoch = pictureEpoch;
  shown.buffer = std::move(buffer);
  shown.format = std::move(format);
  shown.shownAtNanos = now;
  ++shown.sequence;
  shownTaken = false;
  std::vector<std::function<void()>> callbacks;
  for (auto& [token, watcher] : watchers) {
    // The flag stays set until this watcher takes, so three pictures without a take cause one
    // call.
    if (watcher.notified) continue;
    watcher.notified = true;
    if (watcher.onPicture) callbacks.push_back(watcher.onPicture);
  }
  return callbacks;
}

void ProgramScreen::notify(const std::vector<std::function<void()>>& callbacks) {
  for (const auto& callback : callbacks) callback();
}

void ProgramScreen::reset() {
  uint64_t epoch = 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    format_.reset();
    epoch = ++epoch_;
  }
  const int64_t now = clock_.nowNanos();
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(layer_.m);
    // An enqueue of the new session or a later reset may have come first, so the epoch is only
    // ever raised.
    if (epoch > layer_.epoch) layer_.epoch = epoch;
    // A picture of the new session may already be there (its enqueue passed the format lock after ours
    // and reached the layer first): it stays.
    if (layer_.shownEpoch < epoch && layer_.shown.buffer) callbacks = layer_.showLocked(nullptr, nullptr, now, epoch);
  }
  notify(callbacks);
}

uint64_t ProgramScreen::epoch() const {
  std::lock_guard<std::mutex> lock(lock_);
  return epoch_;
}

int ProgramScreen::watch(std::function<void()> onPicture) {
  std::lock_guard<std::mutex> lock(layer_.m);
  const int token = layer_.nextWatcher++;
  layer_.watchers[token].onPicture = std::move(onPicture);
  return token;
}

void ProgramScreen::unwatch(int watcher) {
  std::function<void()> old;
  {
    std::lock_guard<std::mutex> lock(layer_.m);
    auto it = layer_.watchers.find(watcher);
    if (it == layer_.watchers.end()) return;
    old = std::move(it->second.onPicture);
    layer_.watchers.erase(it);
  }
  // `old` is released outside the lock: it may hold the last reference to its view's state.
}

ProgramPicture ProgramScreen::takeNewest(int watcher) {
  std::lock_guard<std::mutex> lock(layer_.m);
  auto it = layer_.watchers.find(watcher);
  // Cleared under the same lock that reads the picture, so a picture arriving after this take
  // sends a new notification.
  if (it != layer_.watchers.end()) it->second.notified = false;
  // Shared by all views: one take is enough to keep the picture out of the replaced count.
  layer_.shownTaken = true;
  return layer_.shown;
}

ProgramPicture ProgramScreen::newest() const {
  std::lock_guard<std::mutex> lock(layer_.m);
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
