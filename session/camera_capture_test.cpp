#include "session/camera_capture.h"

#include "platform/clock.h"
#include "platform/synthetic_camera.h"
#include "tests/fixtures/child_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace brevanta {
namespace {

using namespace std::chrono_literals;

struct Frame {
  int width, height;
  int64_t nanos;
  std::optional<uint32_t> counter;
};

// Cameras that count the frames and losses their devices hand over (taken or not), so that a test knows
// when one is on its way to the camera queue.
class HandOffCounter final : public CameraSystem {
public:
  explicit HandOffCounter(std::shared_ptr<CameraSystem> inner) : inner_(std::move(inner)) {}

  std::vector<CameraInfo> cameras() override { return inner_->cameras(); }
  std::optional<CameraInfo> defaultCamera() override { return inner_->defaultCamera(); }
  Opened open(const std::string& id) override {
    auto opened = inner_->open(id);
    if (opened.device) opened.device = std::make_unique<Device>(std::move(opened.device), handed_, losses_);
    return opened;
  }
  int handed() const { return *handed_; }
  // Waits until `n` losses in all have been handed over.
  bool waitForLosses(int n) {
    std::unique_lock<std::mutex> lock(losses_->m);
    return losses_->cv.wait_for(lock, 5s, [&] { return losses_->count >= n; });
  }

private:
  struct Losses {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
  };
  class Device final : public CameraDevice {
  public:
    Device(std::unique_ptr<CameraDevice> inner, std::shared_ptr<std::atomic<int>> handed,
           std::shared_ptr<Losses> lost)
        : inner_(std::move(inner)), handed_(std::move(handed)), lost_(std::move(lost)) {}
    const CameraInfo& info() const override { return inner_->info(); }
    std::vector<CameraFormat> formats() const override { return inner_->formats(); }
    double setFormat(const CameraFormat& format, int rate) override { return inner_->setFormat(format, rate); }
    CameraOpenError start(FrameHandler onFrame, LostHandler onLost) override {
      return inner_->start(
          [handed = handed_, onFrame = std::move(onFrame)](PixelBufferRef frame, int64_t nanos) {
            ++*handed;
            onFrame(std::move(frame), nanos);
          },
          [lost = lost_, onLost = std::move(onLost)](const std::string& reason) {
            onLost(reason);
            std::lock_guard<std::mutex> lock(lost->m);
            ++lost->count;
            lost->cv.notify_all();
          });
    }
    void stop() override { inner_->stop(); }
    bool running() const override { return inner_->running(); }

  private:
    std::unique_ptr<CameraDevice> inner_;
    std::shared_ptr<std::atomic<int>> handed_;
    std::shared_ptr<Losses> lost_;
  };

  std::shared_ptr<CameraSystem> inner_;
  std::shared_ptr<std::atomic<int>> handed_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Losses> losses_ = std::make_shared<Losses>();
};

// A capture over synthetic cameras, with its own settings file and main queue, recording what it reports.
class CameraCaptureTest : public ::testing::Test {
protected:
  void SetUp() override { make(); }
  // The members the callbacks record into go before the capture does: no picture may be on its way to them.
  // A stop clears the frame callback, and the camera queue's last delivery has ended once it runs this.
  void TearDown() override {
    capture_->stop();
    capture_->queue().sync([] {});
  }

  void make(std::vector<SyntheticCameraSpec> cameras = {SyntheticCameraSystem::standardCamera()}) {
    system_ = std::make_shared<SyntheticCameraSystem>(std::move(cameras));
    handOffs_ = std::make_shared<HandOffCounter>(system_);
    capture_ = CameraCapture::create({handOffs_, &settings_, &main_});
    capture_->setOnFormat([this](int fps) { formats_.push_back(fps); });
    capture_->setOnFormatList([this](const std::string& list) { lists_.push_back(list); });
    capture_->setOnLost([this](const std::string& text) { losses_.push_back(text); });
  }

  void record() {
    capture_->setOnFrame([this](const PixelBufferRef& frame, MediaTime t) {
      ASSERT_EQ(t.timescale, 1'000'000'000);
      std::lock_guard<std::mutex> lock(m_);
      frames_.push_back({frame->width(), frame->height(), t.value, readSyntheticFrameCounter(*frame)});
      cv_.notify_all();
    });
  }

  // Waits for `n` more frames and returns them.
  std::vector<Frame> frames(size_t n) {
    std::unique_lock<std::mutex> lock(m_);
    const size_t from = frames_.size();
    EXPECT_TRUE(cv_.wait_for(lock, 5s, [&] { return frames_.size() >= from + n; })) << "frames did not come";
    return std::vector<Frame>(frames_.begin() + static_cast<long>(from), frames_.end());
  }

  // Waits until frames of this size come (the frames already on their way may have the old one).
  Frame frameOfSize(int w, int h) {
    for (int i = 0; i < 60; ++i) {
      const auto f = frames(1).back();
      if (f.width == w && f.height == h) return f;
    }
    ADD_FAILURE() << "no " << w << "x" << h << " frame";
    return {};
  }

  void drainMain() { main_.runUntil([] { return false; }, 50ms); }

  size_t frameCount() {
    std::lock_guard<std::mutex> lock(m_);
    return frames_.size();
  }

  testing::TempDir dir_;
  Settings settings_{dir_.path() / "settings.json"};
  MainQueue main_;
  std::shared_ptr<SyntheticCameraSystem> system_;
  std::shared_ptr<HandOffCounter> handOffs_;
  std::shared_ptr<CameraCapture> capture_;
  std::vector<int> formats_;
  std::vector<std::string> lists_;
  std::vector<std::string> losses_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Frame> frames_;
};

TEST_F(CameraCaptureTest, DeliversCroppedFramesInOrderWithMonotonicTimesAndFollowsAWishWhileRunning) {
  record();
  EXPECT_FALSE(capture_->configured());
  const int64_t before = Clock::system().nowNanos();
  ASSERT_TRUE(capture_->startAndWait());
  EXPECT_TRUE(capture_->configured());
  EXPECT_EQ(capture_->input(), "synthetic:0");

  // The default wish (1280, 30): 1280x720 at 30, shown uncropped.
  auto got = frames(8);
  int64_t last = before;
  std::optional<uint32_t> lastCounter;
  for (const auto& f : got) {
    EXPECT_EQ(f.width, 1280);
    EXPECT_EQ(f.height, 720);
    EXPECT_GT(f.nanos, last);
    EXPECT_LE(f.nanos, Clock::system().nowNanos());
    last = f.nanos;
    ASSERT_TRUE(f.counter.has_value());
    if (lastCounter) {
      EXPECT_GT(*f.counter, *lastCounter);
    }
    lastCounter = f.counter;
  }
  // About 30 frames a second (60 would take half as long), with room for a loaded machine.
  EXPECT_GE(got.back().nanos - got.front().nanos, int64_t{7} * 33'000'000 * 3 / 4);
  EXPECT_EQ(capture_->fps(), 30);
  drainMain();
  EXPECT_EQ(formats_, std::vector<int>{30});
  const std::string list = "1920x1080@30,1280x720@60,960x540@30,640x480@30,640x360@60";
  EXPECT_EQ(lists_, std::vector<std::string>{list});
  EXPECT_EQ(capture_->formatList(), list);

  // Portrait: the centre 404x720, counter intact.
  capture_->setOrientationWish(kForcePortrait);
  auto portrait = frameOfSize(404, 720);
  EXPECT_TRUE(portrait.counter.has_value());

  // A new wish while running: 640 wide at 60 picks 640x360@60; 640x480 would have been over the rate.
  capture_->setOrientationWish(kFollowFrame);
  capture_->setWish(640, 60, 0);
  frameOfSize(640, 360);
  got = frames(10);
  EXPECT_LT(got.back().nanos - got.front().nanos, int64_t{9} * 33'000'000 * 9 / 10);  // faster than 30 a second
  EXPECT_EQ(capture_->fps(), 60);
  drainMain();
  EXPECT_EQ(formats_, (std::vector<int>{30, 60}));
  EXPECT_EQ(lists_.size(), 1u);  // a wish does not republish the list

  // A 4:3 format with the frame followed becomes 16:9 landscape.
  capture_->setWish(640, 30, 480);
  auto landscape = frameOfSize(640, 360);
  EXPECT_TRUE(landscape.counter.has_value());
  capture_->setOrientationWish(kForcePortrait);
  frameOfSize(270 & ~1, 480);

  // Stop clears the frame callback before it returns: a frame already waiting on the camera queue is not
  // delivered after it. The queue is held until a frame handed over since then waits behind the hold.
  std::promise<void> holding;
  std::promise<void> release;
  capture_->queue().async([&holding, held = release.get_future().share()] {
    holding.set_value();
    held.wait();
  });
  holding.get_future().wait();
  const int handed = handOffs_->handed();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (handOffs_->handed() == handed && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(handOffs_->handed(), handed) << "no frame came while the queue was held";
  const size_t atStop = frameCount();
  capture_->stop();
  release.set_value();
  capture_->queue().sync([] {});
  EXPECT_EQ(frameCount(), atStop) << "a frame was delivered after stop returned";
  EXPECT_EQ(system_->openCount("synthetic:0"), 0);  // the device is released on stop
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(frameCount(), atStop);
}

TEST_F(CameraCaptureTest, StartWithoutACameraFailsWithItsReasonAndALaterStartAcquiresAgain) {
  struct Case {
    CameraOpenError error;
    const char* failure;
  };
  for (const Case& c : {Case{CameraOpenError::Busy, "camera could not be opened (in use?)"},
                        Case{CameraOpenError::NoRights, "camera permission (2)"},
                        Case{CameraOpenError::Failed, "camera could not be opened (in use?)"}}) {
    SCOPED_TRACE(c.failure);
    make();
    system_->refuseOpen("synthetic:0", c.error);
    EXPECT_FALSE(capture_->startAndWait());
    EXPECT_EQ(capture_->failure(), c.failure);
    EXPECT_FALSE(capture_->startAndWait());  // still no camera: never reported as running
    system_->refuseOpen("synthetic:0", CameraOpenError::None);
    record();
    EXPECT_TRUE(capture_->startAndWait());
    EXPECT_EQ(capture_->failure(), c.failure);  // a success does not clear it
    EXPECT_FALSE(frames(2).empty());
    capture_->stop();
  }

  // Busy only once streaming is asked for (as V4L2 devices say it): the device is let go again.
  make();
  system_->refuseStart("synthetic:0", CameraOpenError::Busy);
  EXPECT_FALSE(capture_->startAndWait());
  EXPECT_EQ(capture_->failure(), "camera could not be opened (in use?)");
  EXPECT_EQ(system_->openCount("synthetic:0"), 0);
  EXPECT_TRUE(capture_->configured());
  EXPECT_FALSE(capture_->startAndWait());  // configured once, but still no frames: not a success
  system_->refuseStart("synthetic:0", CameraOpenError::None);
  EXPECT_TRUE(capture_->startAndWait());

  make({});
  EXPECT_FALSE(capture_->startAndWait());
  EXPECT_EQ(capture_->failure(), "no camera found");
  EXPECT_TRUE(capture_->cameras().empty());
  system_->plug(SyntheticCameraSystem::standardCamera("synthetic:late"));
  EXPECT_TRUE(capture_->startAndWait());
  EXPECT_EQ(capture_->input(), "synthetic:late");
}

TEST_F(CameraCaptureTest, AnUnpluggedCameraIsReportedAndReleasedAndComesBackOnTheNextStart) {
  record();
  ASSERT_TRUE(capture_->startAndWait());
  frames(2);
  system_->unplug("synthetic:0");
  ASSERT_TRUE(main_.runUntil([&] { return !losses_.empty(); }, 5s));
  EXPECT_EQ(losses_, std::vector<std::string>{"no camera found"});
  EXPECT_EQ(capture_->failure(), "no camera found");
  EXPECT_EQ(capture_->input(), "");
  EXPECT_EQ(system_->openCount("synthetic:0"), 0);
  EXPECT_FALSE(capture_->startAndWait());

  system_->plug(SyntheticCameraSystem::standardCamera());
  ASSERT_TRUE(capture_->startAndWait());
  frames(2);
}

// A loss belongs to the start whose camera it was: one that reaches the main queue after the session ended
// and the next one started must not mark the next start's camera missing.
TEST_F(CameraCaptureTest, ALateLossOfAnEarlierStartIsNotReportedAfterTheNextStart) {
  record();
  ASSERT_TRUE(capture_->startAndWait());
  frames(1);
  // The loss waits on the camera queue while the session ends and the next one starts.
  std::promise<void> release;
  capture_->queue().async([f = release.get_future().share()] { f.wait(); });
  system_->unplug("synthetic:0");
  ASSERT_TRUE(handOffs_->waitForLosses(1));
  system_->plug(SyntheticCameraSystem::standardCamera());
  capture_->stop();
  std::promise<bool> next;
  capture_->start([&next](bool ok) { next.set_value(ok); });
  release.set_value();
  ASSERT_TRUE(next.get_future().get());
  record();
  frames(1);
  drainMain();
  EXPECT_EQ(losses_, std::vector<std::string>{}) << "the earlier start's loss was reported to the next one";

  // The next start's own loss is reported.
  system_->unplug("synthetic:0");
  ASSERT_TRUE(main_.runUntil([&] { return !losses_.empty(); }, 5s));
  EXPECT_EQ(losses_, std::vector<std::string>{"no camera found"});
}

TEST_F(CameraCaptureTest, ChoosingACameraSwapsTheRunningOneAndIsRemembered) {
  SyntheticCameraSpec small{{"synthetic:small", "Small camera"},
                            {CameraFormat{CameraPixelFormat::NV12, 640, 360, {FrameRateRange{15, 15}}}}};
  make({SyntheticCameraSystem::standardCamera(), small});
  // Chosen before the first start: used by it.
  capture_->selectCamera("synthetic:small");
  EXPECT_EQ(settings_.string(CameraCapture::kCameraKey), "synthetic:small");
  record();
  ASSERT_TRUE(capture_->startAndWait());
  EXPECT_EQ(capture_->input(), "synthetic:small");
  frameOfSize(640, 360);
  EXPECT_EQ(capture_->fps(), 15);  // the nearest rate the camera has

  // The system default while running; then an unknown id, which also means the default.
  capture_->selectCamera("");
  frameOfSize(1280, 720);
  EXPECT_EQ(capture_->input(), "synthetic:0");
  capture_->selectCamera("synthetic:small");
  frameOfSize(640, 360);
  system_->refuseOpen("synthetic:0", CameraOpenError::Busy);
  capture_->selectCamera("synthetic:0");
  capture_->queue().sync([] {});
  EXPECT_EQ(capture_->input(), "synthetic:small");  // a camera that will not open leaves the old one
  frameOfSize(640, 360);
  drainMain();
  EXPECT_EQ(lists_, (std::vector<std::string>{"640x360@15", "1920x1080@30,1280x720@60,960x540@30,640x480@30,640x360@60",
                                              "640x360@15"}));
}

TEST_F(CameraCaptureTest, ASwitchThatLeavesNoCameraStreamingIsReportedLost) {
  SyntheticCameraSpec small{{"synthetic:small", "Small camera"},
                            {CameraFormat{CameraPixelFormat::NV12, 640, 360, {FrameRateRange{15, 15}}}}};
  make({SyntheticCameraSystem::standardCamera(), small});
  record();
  ASSERT_TRUE(capture_->startAndWait());
  frames(1);
  // The new camera opens but will not stream, and the old one, once let go, will not stream again either.
  system_->refuseStart("synthetic:small", CameraOpenError::Busy);
  system_->refuseStart("synthetic:0", CameraOpenError::Busy);
  capture_->selectCamera("synthetic:small");
  capture_->queue().sync([] {});
  ASSERT_TRUE(main_.runUntil([&] { return !losses_.empty(); }, 5s)) << "the camera was dropped without a word";
  EXPECT_EQ(losses_, std::vector<std::string>{"camera could not be opened (in use?)"});
  EXPECT_EQ(capture_->input(), "");
  EXPECT_EQ(system_->openCount("synthetic:0"), 0);
  EXPECT_EQ(system_->openCount("synthetic:small"), 0);

  // The retry a session offers then opens the chosen camera.
  system_->refuseStart("synthetic:small", CameraOpenError::None);
  ASSERT_TRUE(capture_->startAndWait());
  EXPECT_EQ(capture_->input(), "synthetic:small");
  frameOfSize(640, 360);
}

// Starts and stops carry tokens: an ended session's late stop leaves a newer start alone, and a start
// overtaken by a stop gives up without opening the camera or leaving a failure behind.
TEST_F(CameraCaptureTest, OperationTokensOrderStartsAndStopsOfDifferentSessions) {
  const uint64_t first = capture_->start(nullptr);
  capture_->stop();
  const uint64_t second = capture_->start(nullptr);
  ASSERT_TRUE(capture_->startAndWait());
  capture_->stopIfCurrent(first);
  capture_->queue().sync([] {});
  EXPECT_EQ(system_->openCount("synthetic:0"), 1) << "a stale stop closed the newer session's camera";
  EXPECT_NE(first, second);

  const uint64_t current = capture_->start(nullptr);
  capture_->stopIfCurrent(current);
  capture_->queue().sync([] {});
  EXPECT_EQ(system_->openCount("synthetic:0"), 0);

  // Hold the camera queue so that the stop is asked before the start runs.
  std::promise<void> release;
  capture_->queue().async([f = release.get_future().share()] { f.wait(); });
  std::promise<bool> answer;
  capture_->start([&answer](bool ok) { answer.set_value(ok); });
  capture_->stop();
  release.set_value();
  EXPECT_FALSE(answer.get_future().get());
  EXPECT_EQ(system_->openCount("synthetic:0"), 0);
  EXPECT_EQ(capture_->failure(), "");
}

TEST_F(CameraCaptureTest, StartsFromManyThreadsAtOnceOpenTheCameraOnce) {
  system_->setOpenDelay(20ms);
  std::vector<std::thread> starters;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    starters.emplace_back([&, i] {
      if (i % 2) capture_->setWish(640 + 160 * i, 30, 0);
      if (capture_->startAndWait()) ++ok;
    });
  }
  for (auto& t : starters) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(system_->openCount("synthetic:0"), 1);
  capture_->stop();
  capture_->queue().sync([] {});
  EXPECT_EQ(system_->openCount("synthetic:0"), 0);
}

// onFrame, the rate, the list and the configured flag are read and written from other threads while frames
// run; run under ThreadSanitizer to see a race, and here it must at least neither crash nor lose the
// callback's last setting.
TEST_F(CameraCaptureTest, CallbacksAndFiguresMayBeUsedFromAnyThreadWhileFramesRun) {
  ASSERT_TRUE(capture_->startAndWait());
  std::atomic<int> delivered{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      EXPECT_GE(capture_->fps(), 1);
      EXPECT_TRUE(capture_->configured());
      EXPECT_FALSE(capture_->formatList().empty());
    }
  });
  std::thread wisher([&] {
    for (int i = 0; i < 50 && !done; ++i) {
      capture_->setWish(i % 2 ? 640 : 1280, 30, 0);
      capture_->setOrientationWish(i % 3);
      std::this_thread::sleep_for(2ms);
    }
  });
  for (int i = 0; i < 200; ++i) {
    capture_->setOnFrame([&](const PixelBufferRef&, MediaTime) { ++delivered; });
    capture_->setOnFrame(nullptr);
  }
  capture_->setOnFrame([&](const PixelBufferRef&, MediaTime) { ++delivered; });
  wisher.join();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (delivered < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  done = true;
  reader.join();
  EXPECT_GE(delivered, 5);
}

}  // namespace
}  // namespace brevanta
