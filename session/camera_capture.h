// The guest's camera: one object for the program's life. It opens the chosen camera, picks the format and
// frame rate that best meet the host's wish, describes the camera's formats for the guest's display,
// crops each frame to the orientation the host wants and hands every frame with its capture time on.
#pragma once

#include "platform/camera_device.h"
#include "platform/main_queue.h"
#include "platform/media_time.h"
#include "platform/pixel_buffer.h"
#include "platform/serial_queue.h"
#include "platform/settings.h"
#include "session/camera_crop.h"
#include "session/camera_format.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brevanta {

class CameraCapture : public std::enable_shared_from_this<CameraCapture> {
public:
  // The settings key of the chosen camera's id (empty: the system's default).
  static constexpr const char* kCameraKey = "brevanta.guest.camera";

  struct Options {
    std::shared_ptr<CameraSystem> system;  // null: the system's V4L2 cameras
    Settings* settings = nullptr;          // null: Settings::standard()
    MainQueue* mainQueue = nullptr;        // null: MainQueue::shared()
  };

  using FrameCallback = std::function<void(const PixelBufferRef& frame, MediaTime presentationTime)>;

  static std::shared_ptr<CameraCapture> create(Options options);
  static std::shared_ptr<CameraCapture> create();
  ~CameraCapture();
  CameraCapture(const CameraCapture&) = delete;
  CameraCapture& operator=(const CameraCapture&) = delete;

  // Acquires the chosen camera (again, when an earlier start failed or the camera was stopped or lost),
  // applies the wished format and starts the frames. `done(ok)` is called on the camera queue; on false,
  // failure() says why. Starts and stops run on the camera queue in the order they were asked for.
  // Returns the start's operation token: a start overtaken by a later stop gives up with false and leaves
  // failure() as it was.
  uint64_t start(std::function<void(bool ok)> done);
  // The same, waiting for the answer (at once when called on the camera queue).
  bool startAndWait();
  // Clears onFrame, then stops the frames and releases the device on the camera queue.
  void stop();
  // Stops only while `token` is still the newest start or stop, so an ended session's late stop leaves
  // the camera of a newer one running.
  void stopIfCurrent(uint64_t token);

  // The host's wish; re-applies the format on the camera queue once configured.
  void setWish(int edge, int fps, int shortSide);
  // 0 follow the frame, 1 force landscape 16:9, 2 force portrait 9:16.
  void setOrientationWish(int wish);
  // Stores the choice (empty: the system default) and swaps a running camera on the camera queue. A
  // camera that cannot be opened or started leaves the old one in use; when the old one will not start
  // again either, the camera is reported lost.
  void selectCamera(const std::string& id);

  std::vector<CameraInfo> cameras() const;
  static std::vector<CameraInfo> cameras(CameraSystem& system);

  // Every frame, on the camera queue; frames that arrive while none is set are dropped.
  void setOnFrame(FrameCallback onFrame);
  // The applied frame rate, on the main queue, after every format application.
  void setOnFormat(std::function<void(int fps)> onFormat);
  // A changed format list, on the main queue.
  void setOnFormatList(std::function<void(const std::string& list)> onFormatList);
  // The camera went away while running (unplugged, broken), with the failure text; on the main queue.
  // A later start tries to acquire a camera again.
  void setOnLost(std::function<void(const std::string& failure)> onLost);

  int fps() const;
  std::string formatList() const;
  // The last failure; a success does not clear it.
  std::string failure() const;
  bool configured() const;
  // The id of the camera in use, empty when none is held.
  std::string input() const;
  CameraWish wish() const;

  SerialQueue& queue() { return *queue_; }

private:
  explicit CameraCapture(Options options);

  void stopUnless(std::optional<uint64_t> token);
  // All on the camera queue.
  bool startOnQueue(uint64_t token);
  bool acquire();
  bool startDevice();
  void release();
  void applyFormat();
  void publishFormatList();
  void switchCamera(const std::string& id);
  void deliver(uint64_t generation, const PixelBufferRef& frame, int64_t monotonicNanos);
  void lost(uint64_t generation, const std::string& reason);
  void reportLost(const std::string& failure);
  std::string failureFor(CameraOpenError error);
  void setFailure(std::string text);
  template <typename Fn>
  void postToMain(Fn fn);

  std::shared_ptr<CameraSystem> system_;
  Settings& settings_;
  MainQueue& mainQueue_;
  std::shared_ptr<SerialQueue> queue_;

  // Camera queue only.
  std::unique_ptr<CameraDevice> device_;
  uint64_t generation_ = 0;  // frames and losses of a released device are ignored
  uint64_t startedBy_ = 0;   // the operation token of the start whose camera is running
  FrameCropper cropper_;
  // Set by the device's thread while a frame waits on the camera queue: a late frame is dropped rather
  // than queued behind it.
  std::shared_ptr<std::atomic<bool>> frameInFlight_ = std::make_shared<std::atomic<bool>>(false);

  mutable std::mutex stateLock_;
  std::string input_;
  CameraWish wanted_;
  int orientationWishValue_ = 0;
  int fps_ = 30;
  std::string formatList_;
  std::string failure_;
  FrameCallback onFrame_;
  std::function<void(int)> onFormat_;
  std::function<void(const std::string&)> onFormatList_;
  std::function<void(const std::string&)> onLost_;
  std::atomic<bool> configured_{false};
  // Operation tokens, under stateLock_: raised by every start and stop; the token of the latest stop.
  uint64_t operation_ = 0;
  uint64_t stoppedAt_ = 0;
};

}  // namespace brevanta
