/*
 * Plays virtual cameras: each open device draws NV12 test frames on its own thread and hands them
 * to a frame handler. The system and its devices share one state object, whose mutex guards the
 * camera list and the devices' format, rate and run flags, and whose condition variable wakes the
 * capture threads. A device lives from open() to its destructor; start() launches its thread and
 * stop() joins it. The pattern is drawn first and the counter over it, for
 * readSyntheticFrameCounter() to decode from the luma.
 */
#include "platform/synthetic_camera.h"

#include "platform/clock.h"
#include "platform/pixel_buffer_pool.h"
#include "platform/test_pattern.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <thread>

namespace brevanta {

namespace {

// The counter: kCounterBits blocks of kBlock x kBlock luma, most significant first, centred in the frame.
constexpr int kCounterBits = 20;
constexpr int kBlock = 6;
constexpr int kCounterWidth = kCounterBits * kBlock;

// Writes the low 20 bits as white (235) or black (16) blocks. The strip is 120 pixels wide, so a
// picture narrower than 124 or lower than 10 gets none. In 640x480 it starts at x 260, y 237, and
// counter 5 (binary 101) lights blocks 17 and 19. After 1048575 the drawn value starts again at 0.
void drawCounter(PixelBuffer& p, uint32_t counter) {
  if (p.width() < kCounterWidth + 4 || p.height() < kBlock + 4) return;
  const int x0 = (p.width() - kCounterWidth) / 2;
  const int y0 = (p.height() - kBlock) / 2;
  for (int y = y0; y < y0 + kBlock; ++y) {
    uint8_t* row = p.data(0) + static_cast<size_t>(p.stride(0)) * static_cast<size_t>(y);
    for (int bit = 0; bit < kCounterBits; ++bit) {
      const bool one = (counter >> (kCounterBits - 1 - bit)) & 1u;
      std::memset(row + x0 + bit * kBlock, one ? 235 : 16, kBlock);
    }
  }
}

}  // namespace

// Must keep to the geometry of drawCounter(). It samples the middle of each block, where blurring
// at the block edges matters least. Ten-bit and BGRA pictures are turned down because plane 0 is
// read as one luma byte per pixel.
std::optional<uint32_t> readSyntheticFrameCounter(const PixelBuffer& p) {
  if (isTenBit(p.format()) || p.format() == PixelFormat::BGRA) return std::nullopt;
  if (p.width() < kCounterWidth + 4 || p.height() < kBlock + 4) return std::nullopt;
  const int x0 = (p.width() - kCounterWidth) / 2;
  const int y = (p.height() - kBlock) / 2 + kBlock / 2;
  const uint8_t* row = p.data(0) + static_cast<size_t>(p.stride(0)) * static_cast<size_t>(y);
  uint32_t counter = 0;
  for (int bit = 0; bit < kCounterBits; ++bit) {
    const int v = row[x0 + bit * kBlock + kBlock / 2];
    // Compression may shift the levels, so up to 60 counts as 0 and from 190 as 1; a single value
    // in between, such as 120, rejects the whole picture.
    if (v > 60 && v < 190) return std::nullopt;  // not a counter block
    counter = (counter << 1) | (v >= 190 ? 1u : 0u);
  }
  return counter;
}

// Held through a shared_ptr by the system and its devices, so a device may outlive the system.
// plug() may grow the vector, so a pointer from find() holds only while m stays locked.
struct SyntheticCameraSystem::Shared {
  struct Camera {
    SyntheticCameraSpec spec;
    bool present = true;
    CameraOpenError openError = CameraOpenError::None;
    CameraOpenError startError = CameraOpenError::None;
    int open = 0;
  };
  mutable std::mutex m;
  std::condition_variable changed;
  std::vector<Camera> cameras;  // discovery order
  std::chrono::milliseconds openDelay{0};

  Camera* find(const std::string& id) {
    for (auto& c : cameras) {
      if (c.spec.info.id == id) return &c;
    }
    return nullptr;
  }
};

namespace {

class SyntheticCamera final : public CameraDevice {
public:
  SyntheticCamera(std::shared_ptr<SyntheticCameraSystem::Shared> shared, SyntheticCameraSpec spec)
      : shared_(std::move(shared)), spec_(std::move(spec)) {
    if (!spec_.formats.empty()) format_ = spec_.formats.front();
  }

  ~SyntheticCamera() override {
    stop();
    std::lock_guard<std::mutex> lock(shared_->m);
    if (auto* camera = shared_->find(spec_.info.id)) --camera->open;
  }

  const CameraInfo& info() const override { return spec_.info; }
  std::vector<CameraFormat> formats() const override { return spec_.formats; }

  // Asked for 24 with fixed rates of 15 and 30, it takes 30 (6 away rather than 9); a tie keeps
  // the earlier range. A frame already being waited for takes the new format, while the new rate
  // counts from the period after it.
  double setFormat(const CameraFormat& format, int rate) override {
    if (rate < 1 || format.width < 2 || format.height < 2) return 0;
    double applied = rate;
    // Like a driver: the nearest rate that one of the format's ranges allows.
    if (!format.frameRates.empty()) {
      double bestDistance = 1e9;
      for (const auto& range : format.frameRates) {
        const double r = std::clamp(static_cast<double>(rate), range.minRate, range.maxRate);
        if (std::abs(r - rate) < bestDistance) {
          bestDistance = std::abs(r - rate);
          applied = r;
        }
      }
    }
    std::lock_guard<std::mutex> lock(shared_->m);
    format_ = format;
    rate_ = applied;
    shared_->changed.notify_all();
    return applied;
  }

  CameraOpenError start(FrameHandler onFrame, LostHandler onLost) override {
    stop();
    {
      std::lock_guard<std::mutex> lock(shared_->m);
      auto* camera = shared_->find(spec_.info.id);
      if (!camera || !camera->present) return CameraOpenError::NotFound;
      if (camera->startError != CameraOpenError::None) return camera->startError;
      // Cleared before the thread exists: stop() above left it true, and run() would return at
      // once.
      stopping_ = false;
      running_ = true;
    }
    thread_ = std::thread([this, onFrame = std::move(onFrame), onLost = std::move(onLost)] { run(onFrame, onLost); });
    return CameraOpenError::None;
  }

  // Also collects a thread that ended by itself after a loss. The lock is let go before the join
  // because run() needs it to see stopping_. Not for use from a handler, which would join its own
  // thread.
  void stop() override {
    {
      std::lock_guard<std::mutex> lock(shared_->m);
      stopping_ = true;
      shared_->changed.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(shared_->m);
    running_ = false;
  }

  bool running() const override {
    std::lock_guard<std::mutex> lock(shared_->m);
    return running_;
  }

private:
  void run(const FrameHandler& onFrame, const LostHandler& onLost) {
    using namespace std::chrono;
    std::unique_ptr<PixelBufferPool> pool;
    uint32_t counter = 0;
    auto due = steady_clock::now();
    for (;;) {
      CameraFormat format;
      int64_t capturedAt = 0;
      {
        std::unique_lock<std::mutex> lock(shared_->m);
        const auto period = duration_cast<steady_clock::duration>(duration<double>(1.0 / std::max(rate_, 1.0)));
        // Advances from the last due time, not from the time of waking, so small delays do not add
        // up. With a 33 ms period, being 20 ms past the new due time is caught up; 50 ms past it
        // restarts the schedule from now.
        due += period;
        // A slow consumer or a long stall does not make the camera burst to catch up.
        if (due < steady_clock::now() - period) due = steady_clock::now();
        shared_->changed.wait_until(lock, due, [&] { return stopping_ || !present(); });
        // Tested before the loss, so a device told to stop does not report itself lost.
        if (stopping_) return;
        if (!present()) {
          // Set before the handler is called, and the lock released, so that the handler can call
          // running() and finds it false.
          running_ = false;
          lock.unlock();
          if (onLost) onLost("camera disconnected");
          return;
        }
        format = format_;
        capturedAt = Clock::system().nowNanos();  // the exposure, not the end of drawing
      }
      // NV12 shares one chroma pair among 2x2 pixels, so odd sides are rounded down: 641 becomes
      // 640.
      if (!pool || pool->width() != (format.width & ~1) || pool->height() != (format.height & ~1)) {
        pool = std::make_unique<PixelBufferPool>(PixelFormat::NV12, format.width & ~1, format.height & ~1);
      }
      auto frame = pool->buffer();
      if (!frame) continue;
      drawTestPattern(*frame, static_cast<int>(counter), 7);
      drawCounter(*frame, counter);
      ++counter;
      if (onFrame) onFrame(std::move(frame), capturedAt);
    }
  }

  bool present() {
    auto* camera = shared_->find(spec_.info.id);
    return camera && camera->present;
  }

  std::shared_ptr<SyntheticCameraSystem::Shared> shared_;
  SyntheticCameraSpec spec_;
  CameraFormat format_;  // guarded by shared_->m, as the rest below
  double rate_ = 30;
  bool stopping_ = false;
  bool running_ = false;
  std::thread thread_;
};

CameraFormat nv12(int w, int h, double maxRate) {
  return CameraFormat{CameraPixelFormat::NV12, w, h, {FrameRateRange{5, maxRate}}};
}

}  // namespace

SyntheticCameraSpec SyntheticCameraSystem::standardCamera(std::string id, std::string name) {
  return SyntheticCameraSpec{CameraInfo{std::move(id), std::move(name)},
                             {nv12(1920, 1080, 30), nv12(1280, 720, 60), nv12(960, 540, 30), nv12(640, 480, 30),
                              nv12(640, 360, 60)}};
}

SyntheticCameraSystem::SyntheticCameraSystem(std::vector<SyntheticCameraSpec> cameras)
    : shared_(std::make_shared<Shared>()) {
  for (auto& c : cameras) shared_->cameras.push_back(Shared::Camera{std::move(c)});
}

SyntheticCameraSystem::~SyntheticCameraSystem() = default;

std::vector<CameraInfo> SyntheticCameraSystem::cameras() {
  std::lock_guard<std::mutex> lock(shared_->m);
  std::vector<CameraInfo> list;
  for (const auto& c : shared_->cameras) {
    if (c.present) list.push_back(c.spec.info);
  }
  return list;
}

CameraSystem::Opened SyntheticCameraSystem::open(const std::string& id) {
  std::unique_lock<std::mutex> lock(shared_->m);
  // The delay is slept out with the lock released, so other cameras keep running; the lookup comes
  // afterwards and sees a camera unplugged meanwhile.
  if (shared_->openDelay.count() > 0) {
    const auto delay = shared_->openDelay;
    lock.unlock();
    std::this_thread::sleep_for(delay);
    lock.lock();
  }
  auto* camera = shared_->find(id);
  if (!camera || !camera->present) return Opened{nullptr, CameraOpenError::NotFound};
  if (camera->openError != CameraOpenError::None) return Opened{nullptr, camera->openError};
  ++camera->open;
  return Opened{std::make_unique<SyntheticCamera>(shared_, camera->spec), CameraOpenError::None};
}

// A known id keeps its open count and any refusals set earlier. Devices already open keep their
// copy of the old spec, and one that reported itself lost needs a new start().
void SyntheticCameraSystem::plug(SyntheticCameraSpec camera) {
  std::lock_guard<std::mutex> lock(shared_->m);
  if (auto* existing = shared_->find(camera.info.id)) {
    existing->present = true;
    existing->spec = std::move(camera);
  } else {
    shared_->cameras.push_back(Shared::Camera{std::move(camera)});
  }
}

void SyntheticCameraSystem::setOpenDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(shared_->m);
  shared_->openDelay = delay;
}

// Keeps the entry, so openCount() still answers and plug() can bring the camera back. The wake-up
// lets a streaming device report the loss without waiting for its next frame.
void SyntheticCameraSystem::unplug(const std::string& id) {
  std::lock_guard<std::mutex> lock(shared_->m);
  if (auto* camera = shared_->find(id)) camera->present = false;
  shared_->changed.notify_all();
}

void SyntheticCameraSystem::refuseOpen(const std::string& id, CameraOpenError error) {
  std::lock_guard<std::mutex> lock(shared_->m);
  if (auto* camera = shared_->find(id)) camera->openError = error;
}

void SyntheticCameraSystem::refuseStart(const std::string& id, CameraOpenError error) {
  std::lock_guard<std::mutex> lock(shared_->m);
  if (auto* camera = shared_->find(id)) camera->startError = error;
}

int SyntheticCameraSystem::openCount(const std::string& id) const {
  std::lock_guard<std::mutex> lock(shared_->m);
  auto* camera = shared_->find(id);
  return camera ? camera->open : 0;
}

}  // namespace brevanta
