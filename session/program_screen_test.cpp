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
  const auto taken = screen.takeNewest();
  EXPECT_EQ(taken.format, f720);

  screen.enqueue(picture(1920, 1080));
  const auto f1080 = screen.format();
  EXPECT_NE(f1080, f720);
  EXPECT_EQ(f1080->width, 1920);
  EXPECT_EQ(screen.takeNewest().format, f1080);
  screen.enqueue(picture(1920, 1080, PixelFormat::I420));
  EXPECT_NE(screen.format(), f1080);

  screen.reset();
  EXPECT_EQ(screen.format(), nullptr);
  const auto black = screen.takeNewest();
  EXPECT_EQ(black.buffer, nullptr);
  EXPECT_GT(black.sequence, taken.sequence);
  // The first picture after a reset shows at once, with a fresh description.
  auto next = picture(1920, 1080);
  screen.enqueue(next);
  const auto shown = screen.takeNewest();
  EXPECT_EQ(shown.buffer, next);  // the very object: never copied
  EXPECT_NE(shown.format, f1080);
}

TEST(ProgramScreenTest, LatestWinsUnderAFastProducerAndTheWindowIsWokenOncePerTake) {
  ProgramScreen screen;
  std::mutex m;
  std::condition_variable cv;
  int wakeups = 0;
  screen.setOnPicture([&] {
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
    const auto p = screen.takeNewest();
    ++takes;
    ASSERT_GT(p.sequence, lastSequence);
    lastSequence = p.sequence;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  producer.join();
  const auto last = screen.takeNewest();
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
  screen.setOnPicture([&] { ++wakeups; });

  clock.hook_ = [&] { screen.reset(); };
  auto late = picture(1280, 720);
  screen.enqueue(late);
  EXPECT_EQ(screen.takeNewest().buffer, nullptr);
  EXPECT_EQ(screen.counts().stale, 1u);
  EXPECT_EQ(wakeups, 0);

  // The new session's first picture shows.
  auto fresh = picture(1280, 720);
  screen.enqueue(fresh);
  EXPECT_EQ(screen.takeNewest().buffer, fresh);
  EXPECT_EQ(wakeups, 1);

  // A reset whose layer step comes after a new session's picture leaves that picture alone.
  screen.reset();
  auto newer = picture(640, 360);
  clock.hook_ = nullptr;
  screen.enqueue(newer);
  EXPECT_EQ(screen.takeNewest().buffer, newer);
}

}  // namespace
}  // namespace brevanta
