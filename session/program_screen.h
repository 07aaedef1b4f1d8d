// The host's program picture: every decoded picture replaces the one before (latest wins, no pacing of
// its own), and the window paints the newest one fitted on black.
#pragma once

#include "platform/clock.h"
#include "platform/pixel_buffer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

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
  void enqueue(PixelBufferRef picture);
  // Ends a session's picture: the window goes black, and a picture of that session still on its way in
  // (an enqueue that raced with this call) is dropped rather than shown.
  void reset();

  // Called outside every lock, on the thread that changed the picture, when there is something new to
  // take and the previous change has been taken. A fast producer thus wakes the window once per paint,
  // not once per picture. Set it before pictures arrive.
  void setOnPicture(std::function<void()> onPicture);
  // The newest picture (black after reset), and re-arms the notification. The window keeps what it took
  // for repaints.
  ProgramPicture takeNewest();

  // The description of the last picture, none after reset; the same object while size and layout stay.
  std::shared_ptr<const PictureFormat> format() const;

  struct Counts {
    uint64_t enqueued = 0;  // pictures that reached the screen
    uint64_t replaced = 0;  // shown pictures replaced before the window took them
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
    bool notified = false;    // a notification is out and the window has not taken the picture yet
    Counts counts;
    std::function<void()> onPicture;

    // Puts `buffer` (null: black) on show; returns the notification to send outside the lock, if one is
    // due.
    std::function<void()> showLocked(PixelBufferRef buffer, std::shared_ptr<const PictureFormat> format,
                                     int64_t now, uint64_t pictureEpoch);
  };

  const Clock& clock_;
  mutable std::mutex lock_;  // guards format_ and epoch_
  std::shared_ptr<const PictureFormat> format_;
  uint64_t epoch_ = 0;
  mutable Layer layer_;
};

}  // namespace brevanta
