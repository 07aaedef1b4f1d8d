// A camera that draws a moving test pattern with noise and a frame counter, at the format and rate asked
// for, on its own thread. Tests, the demo and the test studio capture from it; tests also plug, unplug and
// refuse it to play through what a real device does.
#pragma once

#include "platform/camera_device.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brevanta {

struct SyntheticCameraSpec {
  CameraInfo info;
  std::vector<CameraFormat> formats;
};

class SyntheticCameraSystem final : public CameraSystem {
public:
  // A webcam-like camera: 1920x1080@30, 1280x720@60, 960x540@30, 640x480@30, 640x360@60 (NV12).
  static SyntheticCameraSpec standardCamera(std::string id = "synthetic:0", std::string name = "Test pattern camera");

  explicit SyntheticCameraSystem(std::vector<SyntheticCameraSpec> cameras = {standardCamera()});
  ~SyntheticCameraSystem() override;

  std::vector<CameraInfo> cameras() override;
  Opened open(const std::string& id) override;

  void plug(SyntheticCameraSpec camera);
  // The camera disappears; a device streaming from it reports itself lost.
  void unplug(const std::string& id);
  // From now on, opening (None: succeeds again) or starting the camera fails with `error`.
  void refuseOpen(const std::string& id, CameraOpenError error);
  void refuseStart(const std::string& id, CameraOpenError error);
  // Opening takes this long, as a USB camera's open does (tens to hundreds of milliseconds).
  void setOpenDelay(std::chrono::milliseconds delay);
  // How many devices of this camera are open now (a released device closes).
  int openCount(const std::string& id) const;

  struct Shared;

private:
  std::shared_ptr<Shared> shared_;
};

// The frame counter the synthetic camera draws into the middle of each frame, read back; none when the
// picture carries none (a centre crop keeps it).
std::optional<uint32_t> readSyntheticFrameCounter(const PixelBuffer& picture);

}  // namespace brevanta
