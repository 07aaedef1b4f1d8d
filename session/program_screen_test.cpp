#include "session/program_screen.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brevanta {
namespace {

PixelBufferRef picture(int width, int height, PixelFormat format = PixelFormat::NV12) {
  auto p = PixelBuffer::create(format, width, height);
  p->fillBlack();
  return p;
}

TEST(ProgramScreenTest, FormatIsReusedWhileSizeStaysAndRemadeOnChangeOrReset) {
  ProgramScreen screen;
  EXPECT_EQ(screen.format(), nullptr);
  auto first = picture(1280, 720);
  screen.enqueue(first);
  const auto f720 = screen.format();
  ASSERT_NE(f720, nullptr);
  screen.enqueue(picture(1280, 720));
  EXPECT_EQ(screen.format(), f720);
  const auto taken = screen.newest();
  EXPECT_EQ(taken.format, f720);

  screen.enqueue(picture(1920, 1080));
  const auto f1080 = screen.format();
  EXPECT_NE(f1080, f720);
  EXPECT_EQ(f1080->width, 1920);
  EXPECT_EQ(screen.newest().format, f1080);
  screen.enqueue(picture(1920, 1080, PixelFormat::I420));
  EXPECT_NE(screen.format(), f1080);

  screen.reset();
  EXPECT_EQ(screen.format(), nullptr);
  const auto black = screen.newest();
  EXPECT_EQ(black.buffer, nullptr);
  EXPECT_GT(black.sequence, taken.sequence);
  // The first picture after a reset shows at once, with a fresh description.
  auto next = picture(1920, 1080);
  screen.enqueue(next);
  const auto shown = screen.newest();
  EXPECT_EQ(shown.buffer, next);  // the very object: never copied
  EXPECT_NE(shown.format, f1080);
}

TEST(ProgramScreenTest, LatestWinsUnderAFastProducerAndTheWindowIsWokenOncePerTake) {
  ProgramScreen screen;
  std::mutex m;
  std::condition_variable cv;
  int wakeups = 0;
  const int window = screen.watch([&] {
    std::lock_guard<std::mutex> lock(m);
    ++wakeups;
    cv.notify_all();
  });

  constexpr int kPictures = 20000;
  std::vector<PixelBufferRef> pictures;
  for (int i = 0; i < 8; ++i) pictures.push_back(picture(64, 36));
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int i = 0; i < kPictures; ++i) screen.enqueue(pictures[static_cast<size_t>(i) % pictures.size()]);
    done = true;
    std::lock_guard<std::mutex> lock(m);
    cv.notify_all();
  });

  // A slow window: it takes the newest picture only when woken, and never sees an older one after a newer.
  int takes = 0;
  uint64_t lastSequence = 0;
  int seenWakeups = 0;
  for (;;) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return wakeups > seenWakeups || done; });
    if (wakeups == seenWakeups && done) break;
    seenWakeups = wakeups;
    lock.unlock();
    const auto p = screen.takeNewest(window);
    ++takes;
    ASSERT_GT(p.sequence, lastSequence);
    lastSequence = p.sequence;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  producer.join();
  const auto last = screen.takeNewest(window);
  EXPECT_EQ(last.sequence, static_cast<uint64_t>(kPictures));
  EXPECT_EQ(last.buffer, pictures[(kPictures - 1) % pictures.size()]);

  const auto counts = screen.counts();
  EXPECT_EQ(counts.enqueued, static_cast<uint64_t>(kPictures));
  EXPECT_GT(counts.replaced, 0u);
  // Every wake-up was answered by a take before the next one could come.
  EXPECT_LE(wakeups, takes + 1);
  EXPECT_LT(wakeups, kPictures);
}

// A clock that runs a hook the first time it is read: enqueue reads it after it has left the format lock
// and before the picture reaches the layer, exactly where a reset on the main thread can slip in.
class HookClock final : public Clock {
public:
  int64_t nowNanos() const override {
    if (auto hook = std::exchange(hook_, nullptr)) hook();
    return 1;
  }
  mutable std::function<void()> hook_;
};

TEST(ProgramScreenTest, ResetDropsAPictureOfTheEndedSessionThatArrivesLate) {
  HookClock clock;
  ProgramScreen screen(clock);
  int wakeups = 0;
  const int window = screen.watch([&] { ++wakeups; });

  clock.hook_ = [&] { screen.reset(); };
  auto late = picture(1280, 720);
  screen.enqueue(late);
  EXPECT_EQ(screen.takeNewest(window).buffer, nullptr);
  EXPECT_EQ(screen.counts().stale, 1u);
  EXPECT_EQ(wakeups, 0);

  // The new session's first picture shows.
  auto fresh = picture(1280, 720);
  screen.enqueue(fresh);
  EXPECT_EQ(screen.takeNewest(window).buffer, fresh);
  EXPECT_EQ(wakeups, 1);

  // A reset whose layer step comes after a new session's picture leaves that picture alone.
  screen.reset();
  auto newer = picture(640, 360);
  clock.hook_ = nullptr;
  screen.enqueue(newer);
  EXPECT_EQ(screen.takeNewest(window).buffer, newer);
}

TEST(ProgramScreenTest, APictureBoundToAnEndedSessionIsDroppedHoweverLateItComes) {
  ProgramScreen screen;
  const uint64_t first = screen.epoch();
  auto shown = picture(640, 360);
  screen.enqueue(shown, first);
  EXPECT_EQ(screen.newest().buffer, shown);

  // The session ends; its decoder delivers once more long after the reset.
  screen.reset();
  EXPECT_NE(screen.epoch(), first);
  screen.enqueue(picture(640, 360), first);
  EXPECT_EQ(screen.newest().buffer, nullptr);
  EXPECT_EQ(screen.format(), nullptr);
  EXPECT_EQ(screen.counts().stale, 1u);

  // The next session's source, bound to the new epoch, shows; so does a picture bound to none.
  auto next = picture(1280, 720);
  screen.enqueue(next, screen.epoch());
  EXPECT_EQ(screen.newest().buffer, next);
  auto unbound = picture(1280, 720);
  screen.enqueue(unbound);
  EXPECT_EQ(screen.newest().buffer, unbound);
  EXPECT_EQ(screen.counts().stale, 1u);
}

TEST(ProgramScreenTest, EveryViewIsWokenOnItsOwnAndOneLeavingSilencesNoOther) {
  ProgramScreen screen;
  int programWakeups = 0;
  int fullScreenWakeups = 0;
  const int program = screen.watch([&] { ++programWakeups; });
  const int fullScreen = screen.watch([&] { ++fullScreenWakeups; });

  screen.enqueue(picture(64, 36));
  EXPECT_EQ(programWakeups, 1);
  EXPECT_EQ(fullScreenWakeups, 1);
  // One view takes at once, the other is busy: only the one that took is woken for the next picture.
  screen.takeNewest(program);
  screen.enqueue(picture(64, 36));
  EXPECT_EQ(programWakeups, 2);
  EXPECT_EQ(fullScreenWakeups, 1);
  auto latest = picture(64, 36);
  screen.enqueue(latest);
  EXPECT_EQ(screen.takeNewest(fullScreen).buffer, latest);

  // A view that goes away (having taken its picture) is not woken again, and leaves the other watching:
  // a reset wakes the remaining one for black.
  screen.takeNewest(program);
  screen.unwatch(program);
  screen.reset();
  EXPECT_EQ(fullScreenWakeups, 2);
  EXPECT_EQ(programWakeups, 2);
  EXPECT_EQ(screen.takeNewest(fullScreen).buffer, nullptr);
}

}  // namespace
}  // namespace brevanta
