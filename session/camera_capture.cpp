/*
 * Runs one camera device from a serial queue and passes its frames and news on. A start acquires a
 * device, applies the wished format and begins streaming; each frame then hops from the device's
 * thread to the camera queue, is cropped there and goes to the frame callback, while rates, format
 * lists and losses go to the main queue. The device and its generation belong to the camera queue
 * alone; what other threads read or set sits under stateLock_. Operation tokens settle which start
 * or stop is the newest, and generations sort out frames and losses of a device already let go.
 */
#include "session/camera_capture.h"

#include "platform/system_log.h"
#include "platform/v4l2_camera.h"

#include <algorithm>
#include <future>
#include <utility>

namespace brevanta {
namespace {

// There is no permission prompt on Linux; a device the user may not open answers like a refused prompt
// ("denied" is 2 in the described numbering).
constexpr int kAuthorizationDenied = 2;

}  // namespace

// The constructor is private, which rules out make_shared; shared ownership is required because
// the queued tasks find the object through weak_from_this().
std::shared_ptr<CameraCapture> CameraCapture::create(Options options) {
  return std::shared_ptr<CameraCapture>(new CameraCapture(std::move(options)));
}

std::shared_ptr<CameraCapture> CameraCapture::create() { return create(Options{}); }

CameraCapture::CameraCapture(Options options)
    : system_(options.system ? std::move(options.system) : std::make_shared<V4L2CameraSystem>()),
      settings_(options.settings ? *options.settings : Settings::standard()),
      mainQueue_(options.mainQueue ? *options.mainQueue : MainQueue::shared()),
      queue_(std::make_shared<SerialQueue>("brevanta.guest.camera")) {}

CameraCapture::~CameraCapture() {
  // The device's thread is joined here; it never ends this object itself (it holds no reference to it).
  if (device_) device_->stop();
  device_.reset();
}

template <typename Fn>
void CameraCapture::postToMain(Fn fn) {
  // Queued work must not keep the capture alive: if it is gone when the main queue gets here, fn
  // is dropped. The callers look up their callback inside fn, so one replaced in the meantime is
  // used in its newest form.
  std::weak_ptr<CameraCapture> weak = weak_from_this();
  mainQueue_.post([weak, fn = std::move(fn)] {
    if (auto self = weak.lock()) fn(*self);
  });
}

uint64_t CameraCapture::start(std::function<void(bool)> done) {
  uint64_t token;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    // The token is drawn on the caller's thread, so the time of asking counts, not the time of
    // running. Start draws 1, a stop draws 2 before the queue gets to it: stoppedAt_ 2 > 1, and
    // the start gives up. A next start draws 3 and goes ahead.
    token = ++operation_;
  }
  std::weak_ptr<CameraCapture> weak = weak_from_this();
  queue_->async([weak, token, done = std::move(done)] {
    auto self = weak.lock();
    bool overtaken = false;
    if (self) {
      std::lock_guard<std::mutex> lock(self->stateLock_);
      overtaken = self->stoppedAt_ > token;
    }
    const bool ok = self && !overtaken && self->startOnQueue(token);
    // Answered even when the capture is gone, with false, so that a waiting caller is not left
    // hanging.
    if (done) done(ok);
  });
  return token;
}

bool CameraCapture::startAndWait() {
  if (queue_->isCurrent()) {  // waiting for ourselves would never end
    uint64_t token;
    {
      std::lock_guard<std::mutex> lock(stateLock_);
      token = ++operation_;
    }
    return startOnQueue(token);
  }
  std::promise<bool> answer;
  auto result = answer.get_future();
  start([&answer](bool ok) { answer.set_value(ok); });
  return result.get();
}

void CameraCapture::stop() { stopUnless(std::nullopt); }

void CameraCapture::stopIfCurrent(uint64_t token) { stopUnless(token); }

void CameraCapture::stopUnless(std::optional<uint64_t> token) {
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    // Check, clearing and new token share one hold of the lock, so no start can draw its token in
    // between. A delivery that has already copied the callback may still finish after this
    // returns; syncing with the queue waits for it.
    if (token && operation_ != *token) return;  // a newer start or stop decides
    onFrame_ = nullptr;
    stoppedAt_ = ++operation_;
  }
  std::weak_ptr<CameraCapture> weak = weak_from_this();
  queue_->async([weak] {
    if (auto self = weak.lock()) self->release();
  });
}

bool CameraCapture::startOnQueue(uint64_t token) {
  // A camera already streaming counts as success, so repeated starts open it once and merely move
  // startedBy_ forward.
  if (!(device_ && device_->running())) {
    if (!device_ && !acquire()) return false;
    if (!startDevice()) return false;
  }
  // Starts asked for from several threads at once may run out of their order.
  startedBy_ = std::max(startedBy_, token);
  return true;
}

// Apart from missing rights, the text depends on whether a default camera exists now, not on the
// error: a lost camera reads "no camera found" only if no other one can stand in as default.
std::string CameraCapture::failureFor(CameraOpenError error) {
  if (error == CameraOpenError::NoRights) return "camera permission (" + std::to_string(kAuthorizationDenied) + ")";
  return system_->defaultCamera() ? "camera could not be opened (in use?)" : "no camera found";
}

void CameraCapture::setFailure(std::string text) {
  std::lock_guard<std::mutex> lock(stateLock_);
  failure_ = std::move(text);
}

// Picks the stored id if it is still listed, else the default camera, else the first in the list.
// A stored choice that is unplugged thus falls back without being erased.
bool CameraCapture::acquire() {
  const std::string chosen = settings_.string(kCameraKey).value_or("");
  const auto list = system_->cameras();
  std::string id;
  if (!chosen.empty()) {
    for (const auto& c : list) {
      if (c.id == chosen) id = c.id;
    }
  }
  if (id.empty()) {
    if (auto fallback = system_->defaultCamera()) {
      id = fallback->id;
    } else if (!list.empty()) {
      id = list.front().id;
    }
  }
  if (id.empty()) {
    setFailure("no camera found");
    return false;
  }
  auto opened = system_->open(id);
  if (!opened.device) {
    setFailure(failureFor(opened.error == CameraOpenError::None ? CameraOpenError::Failed : opened.error));
    return false;
  }
  device_ = std::move(opened.device);
  ++generation_;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    input_ = device_->info().id;
  }
  // Set before applyFormat reads the wish: a setWish running at the same time either sees the flag
  // and queues its own pass, or has already stored the wish that is read below. It stays true
  // after a release.
  configured_ = true;
  applyFormat();
  publishFormatList();
  return true;
}

bool CameraCapture::startDevice() {
  std::weak_ptr<CameraCapture> weak = weak_from_this();
  // Copied into the handlers, so whatever they queue carries the generation of this device even
  // after generation_ has moved on.
  const uint64_t generation = generation_;
  // The handlers run on the device's thread: they only hand over to the camera queue.
  auto queue = queue_;
  auto inFlight = frameInFlight_;
  auto onFrame = [weak, queue, inFlight, generation](PixelBufferRef frame, int64_t nanos) {
    if (inFlight->exchange(true)) return;
    queue->async([weak, inFlight, generation, frame = std::move(frame), nanos] {
      // Cleared before the delivery, so the next frame can queue while this one is cropped, and
      // cleared even if the frame turns out stale; otherwise the flag, shared by successive
      // devices, would block all later frames.
      inFlight->store(false);
      if (auto self = weak.lock()) self->deliver(generation, frame, nanos);
    });
  };
  auto onLost = [weak, queue, generation](const std::string& reason) {
    queue->async([weak, generation, reason] {
      if (auto self = weak.lock()) self->lost(generation, reason);
    });
  };
  const CameraOpenError error = device_->start(std::move(onFrame), std::move(onLost));
  if (error != CameraOpenError::None) {
    setFailure(failureFor(error));
    // Lets the device go, so the next start opens one afresh instead of retrying on this one.
    release();
    return false;
  }
  return true;
}

void CameraCapture::release() {
  if (!device_) return;
  device_->stop();
  device_.reset();
  // Makes frames and losses still queued from this device stale. Because of the early return
  // above, a second release changes nothing.
  ++generation_;
  std::lock_guard<std::mutex> lock(stateLock_);
  input_.clear();
}

void CameraCapture::lost(uint64_t generation, const std::string& reason) {
  // The release below raises the generation, so a second loss from the same device ends here.
  if (generation != generation_ || !device_) return;
  release();
  const std::string text = failureFor(CameraOpenError::NotFound);
  setFailure(text);
  systemLog("camera lost: " + reason);
  reportLost(text);
}

void CameraCapture::reportLost(const std::string& text) {
  // The loss belongs to the start whose camera it was. Once a newer start or a stop has been asked for, that
  // start's own answer tells its session about the camera, and a late loss must not mark it missing.
  const uint64_t token = startedBy_;
  postToMain([text, token](CameraCapture& self) {
    std::function<void(const std::string&)> onLost;
    {
      std::lock_guard<std::mutex> lock(self.stateLock_);
      // Compared when the main queue runs this, not when the loss happened: if start 5 lost its
      // camera and a stop has since drawn 6, nothing is reported.
      if (self.operation_ != token) return;
      onLost = self.onLost_;
    }
    // Called with stateLock_ released: the callback may call start() or failure(), which take this
    // same non-recursive lock.
    if (onLost) onLost(text);
  });
}

void CameraCapture::applyFormat() {
  if (!device_) return;
  CameraWish wish;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    wish = wanted_;
  }
  // choice->index refers to this very list, so it is fetched once and kept for setFormat.
  const auto formats = device_->formats();
  const auto choice = chooseCameraFormat(formats, wish);
  if (!choice) return;
  const double applied = device_->setFormat(formats[choice->index], choice->rate);
  if (applied <= 0) return;  // the device refused: the old format stays, and nothing is reported
  // The rate the device took, which may be the nearest one it supports rather than the one asked for.
  const int rate = roundRate(applied);
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    fps_ = rate;
  }
  postToMain([rate](CameraCapture& self) {
    std::function<void(int)> onFormat;
    {
      std::lock_guard<std::mutex> lock(self.stateLock_);
      onFormat = self.onFormat_;
    }
    if (onFormat) onFormat(rate);
  });
}

void CameraCapture::publishFormatList() {
  if (!device_) return;
  const std::string text = cameraFormatListText(device_->formats());
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    // Reopening a camera with the same formats gives the same text, and the callback stays quiet.
    if (text == formatList_) return;
    formatList_ = text;
  }
  postToMain([text](CameraCapture& self) {
    std::function<void(const std::string&)> onFormatList;
    {
      std::lock_guard<std::mutex> lock(self.stateLock_);
      onFormatList = self.onFormatList_;
    }
    if (onFormatList) onFormatList(text);
  });
}

void CameraCapture::setWish(int edge, int fps, int shortSide) {
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    wanted_ = CameraWish::sanitized(edge, fps, shortSide);
  }
  if (!configured_) return;
  std::weak_ptr<CameraCapture> weak = weak_from_this();
  queue_->async([weak] {
    if (auto self = weak.lock()) self->applyFormat();
  });
}

void CameraCapture::setOrientationWish(int wish) {
  std::lock_guard<std::mutex> lock(stateLock_);
  orientationWishValue_ = wish;
}

void CameraCapture::selectCamera(const std::string& id) {
  // Stored before anything else, so a start finds the choice even if no camera was ever opened. It
  // is not rolled back when the switch fails: a start after a release tries it again.
  settings_.setString(kCameraKey, id);
  if (!configured_) return;
  std::weak_ptr<CameraCapture> weak = weak_from_this();
  queue_->async([weak, id] {
    if (auto self = weak.lock()) self->switchCamera(id);
  });
}

// An empty or unknown id means the default camera; with no default either, the present camera
// stays. Choosing the camera already in use only applies the format again.
void CameraCapture::switchCamera(const std::string& id) {
  // A released camera is not reopened here: the next start opens the new choice.
  if (!device_) return;
  std::string target;
  if (!id.empty()) {
    for (const auto& c : system_->cameras()) {
      if (c.id == id) target = c.id;
    }
  }
  if (target.empty()) {
    if (auto fallback = system_->defaultCamera()) target = fallback->id;
  }
  if (target.empty()) return;
  if (target != device_->info().id) {
    // Opened while the old device is still held, so a refusal leaves the old one streaming
    // undisturbed.
    auto opened = system_->open(target);
    if (!opened.device) return;
    const bool wasRunning = device_->running();
    // Stopped but kept in hand until the new camera streams, as the way back.
    auto old = std::move(device_);
    old->stop();
    device_ = std::move(opened.device);
    ++generation_;
    applyFormat();
    // On failure startDevice has already released the new device. With the old camera at
    // generation 1, the new one gets 2, that release makes 3 and the returning old one runs as 4,
    // so its frames queued before the switch stay ignored.
    if (wasRunning && !startDevice()) {
      // The new camera would not stream: back to the old one. When that will not stream again either, the
      // camera is gone as if unplugged, and the session is told so that it can offer the retry.
      device_ = std::move(old);
      ++generation_;
      applyFormat();
      if (!startDevice()) {
        systemLog("camera lost: switching to " + target + " failed and the previous camera did not restart");
        reportLost(failure());
      }
    }
    std::lock_guard<std::mutex> lock(stateLock_);
    // Empty when both cameras failed, since the last startDevice then released the device.
    input_ = device_ ? device_->info().id : std::string();
  } else {
    applyFormat();
  }
  publishFormatList();
}

void CameraCapture::deliver(uint64_t generation, const PixelBufferRef& frame, int64_t monotonicNanos) {
  if (generation != generation_ || !frame) return;
  FrameCallback onFrame;
  int orientation = 0;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    // Copied under the lock and called outside it, so the callback may use the capture's setters,
    // and replacing it meanwhile does not destroy the one running.
    onFrame = onFrame_;
    orientation = orientationWishValue_;
  }
  if (!onFrame) return;
  auto cropped = cropper_.crop(*frame, orientation);
  // Without a crop result the frame goes on as it came. The time counts in billionths:
  // 1,500,000,000 is 1.5 seconds.
  onFrame(cropped ? cropped : frame, MediaTime{monotonicNanos, 1'000'000'000});
}

std::vector<CameraInfo> CameraCapture::cameras() const { return system_->cameras(); }

std::vector<CameraInfo> CameraCapture::cameras(CameraSystem& system) { return system.cameras(); }

// A stop clears this callback but not the other three, so it has to be set again for the next
// session.
void CameraCapture::setOnFrame(FrameCallback onFrame) {
  std::lock_guard<std::mutex> lock(stateLock_);
  onFrame_ = std::move(onFrame);
}

void CameraCapture::setOnFormat(std::function<void(int)> onFormat) {
  std::lock_guard<std::mutex> lock(stateLock_);
  onFormat_ = std::move(onFormat);
}

void CameraCapture::setOnFormatList(std::function<void(const std::string&)> onFormatList) {
  std::lock_guard<std::mutex> lock(stateLock_);
  onFormatList_ = std::move(onFormatList);
}

void CameraCapture::setOnLost(std::function<void(const std::string&)> onLost) {
  std::lock_guard<std::mutex> lock(stateLock_);
  onLost_ = std::move(onLost);
}

int CameraCapture::fps() const {
  std::lock_guard<std::mutex> lock(stateLock_);
  return fps_;
}

std::string CameraCapture::formatList() const {
  std::lock_guard<std::mutex> lock(stateLock_);
  return formatList_;
}

std::string CameraCapture::failure() const {
  std::lock_guard<std::mutex> lock(stateLock_);
  return failure_;
}

bool CameraCapture::configured() const { return configured_; }

// Follows the camera queue: after selectCamera it shows the old id until the queued switch has
// run.
std::string CameraCapture::input() const {
  std::lock_guard<std::mutex> lock(stateLock_);
  return input_;
}

// The wish as sanitized, which may differ from the applied format; fps() gives the rate the device
// took.
CameraWish CameraCapture::wish() const {
  std::lock_guard<std::mutex> lock(stateLock_);
  return wanted_;
}

}  // namespace brevanta
