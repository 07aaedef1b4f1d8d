// The host's program picture: every decoded picture replaces the one before (latest wins, no pacing of
// its own), and the window paints the newest one fitted on black.
#pragma once

#include "platform/clock.h"
#include "platform/pixel_buffer.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace brevanta {

// What the window needs to know to draw a picture without looking inside it again; one description is
// shared by every picture of the same size and layout.
struct PictureFormat {
  PixelFormat pixelFormat;
  int width;
  int height;
};

// The newest picture as the window takes it. A null `buffer` means black (nothing to show).
struct ProgramPicture {
  PixelBufferRef buffer;
  std::shared_ptr<const PictureFormat> format;
  int64_t shownAtNanos = 0;  // when it was queued, on the monotonic clock
  uint64_t sequence = 0;     // grows with every change, so a repaint can tell old from new
};

class ProgramScreen {
public:
  explicit ProgramScreen(const Clock& clock = Clock::system());
  ProgramScreen(const ProgramScreen&) = delete;
  ProgramScreen& operator=(const ProgramScreen&) = delete;

  // One decoded picture, on the decoder's output thread. The picture is kept by reference, never copied.
  // With `epoch` (read from epoch() when the picture's source was wired), a picture that arrives after a
  // reset has ended that epoch is dropped: a decoder or camera that was stopping while it delivered
  // cannot put an ended session's picture back on the cleared screen.
  void enqueue(PixelBufferRef picture, std::optional<uint64_t> epoch = std::nullopt);
  // Ends a session's picture: the window goes black, and a picture of that session still on its way in
  // (an enqueue that raced with this call) is dropped rather than shown.
  void reset();
  // The current session of the screen; every reset begins a new one.
  uint64_t epoch() const;

  // Each view of the screen watches it on its own: `onPicture` is called outside every lock, on the
  // thread that changed the picture, when there is something new for that view and its previous
  // notification has been taken. A fast producer thus wakes each view once per paint, not once per
  // picture. Returns the watcher's token.
  int watch(std::function<void()> onPicture);
  // Ends a watch. A notification already on its way outside the lock may still arrive.
  void unwatch(int watcher);
  // The newest picture (black after reset), and re-arms the watcher's notification. The view keeps what
  // it took for repaints.
  ProgramPicture takeNewest(int watcher);
  // The newest picture, without touching any notification.
  ProgramPicture newest() const;

  // The description of the last picture, none after reset; the same object while size and layout stay.
  std::shared_ptr<const PictureFormat> format() const;

  struct Counts {
    uint64_t enqueued = 0;  // pictures that reached the screen
    uint64_t replaced = 0;  // shown pictures replaced before any view took them
    uint64_t stale = 0;     // pictures of an ended session dropped on arrival
  };
  Counts counts() const;

private:
  // The surface the pictures are queued on; it has its own lock, so the format lock is never held while
  // a picture is queued.
  struct Layer {
    std::mutex m;
    ProgramPicture shown;
    uint64_t epoch = 0;       // pictures of an older session are refused
    uint64_t shownEpoch = 0;  // session of `shown`
    bool shownTaken = false;  // a view has taken `shown`
    Counts counts;
    struct Watcher {
      std::function<void()> onPicture;
      bool notified = false;  // a notification is out and this view has not taken the picture yet
    };
    std::map<int, Watcher> watchers;
    int nextWatcher = 1;

    // Puts `buffer` (null: black) on show; returns the notifications to send outside the lock.
    std::vector<std::function<void()>> showLocked(PixelBufferRef buffer, std::shared_ptr<const PictureFormat> format,
                                                  int64_t now, uint64_t pictureEpoch);
  };
  static void notify(const std::vector<std::function<void()>>& callbacks);

  const Clock& clock_;
  mutable std::mutex lock_;  // guards format_ and epoch_
  std::shared_ptr<const PictureFormat> format_;
  uint64_t epoch_ = 0;
  mutable Layer layer_;
};

}  // namespace brevanta
