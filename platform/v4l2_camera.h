// The system's video-capture devices through V4L2: enumeration of devices and formats, YUYV, MJPEG and NV12
// frames in mmap buffers converted to NV12, the frame rate set and read back. The device is held only
// while a CameraDevice lives.
#pragma once

#include "platform/camera_device.h"

#include <filesystem>

namespace brevanta {

class V4L2CameraSystem final : public CameraSystem {
public:
  // `devices` is where the video nodes live (video0, video1, ...); another folder for tests.
  explicit V4L2CameraSystem(std::filesystem::path devices = "/dev");

  std::vector<CameraInfo> cameras() override;
  Opened open(const std::string& id) override;

private:
  std::filesystem::path devices_;
};

}  // namespace brevanta
