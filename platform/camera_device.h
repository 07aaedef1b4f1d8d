// The camera devices the guest can capture from, behind one interface: the system's video-capture
// devices (V4L2) and a synthetic test-pattern camera for tests, the demo and the test studio.
#pragma once

#include "platform/pixel_buffer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brevanta {

// How a device hands its frames over; every one is delivered to the program as NV12.
enum class CameraPixelFormat { NV12, YUYV, MJPEG };

const char* cameraPixelFormatName(CameraPixelFormat format);

struct FrameRateRange {
  double minRate = 0;  // frames per second
  double maxRate = 0;
};

struct CameraFormat {
  CameraPixelFormat pixelFormat = CameraPixelFormat::NV12;
  int width = 0;
  int height = 0;
  std::vector<FrameRateRange> frameRates;  // empty when the device does not say
};

struct CameraInfo {
  std::string id;    // stable while the device stays plugged in the same place; stored in the settings
  std::string name;  // for people

  bool operator==(const CameraInfo&) const = default;
};

enum class CameraOpenError {
  None,
  NotFound,  // no such device (never there, or unplugged)
  Busy,      // another program holds it
  NoRights,  // the user may not open it
  Failed,    // anything else the device refused
};

class CameraDevice {
public:
  // A frame in NV12 and its capture time on the monotonic clock (Clock::system()), on the device's thread.
  using FrameHandler = std::function<void(PixelBufferRef frame, int64_t monotonicNanos)>;
  // The device went away or broke while streaming; it has stopped by itself. On the device's thread.
  using LostHandler = std::function<void(const std::string& reason)>;

  virtual ~CameraDevice() = default;

  virtual const CameraInfo& info() const = 0;
  // The formats the device can deliver as NV12, in the device's order.
  virtual std::vector<CameraFormat> formats() const = 0;
  // Makes `format` active at the rate nearest to `rate` that the device accepts (restarting a running
  // stream) and returns the rate the device reports back; 0 when the device refused the format.
  virtual double setFormat(const CameraFormat& format, int rate) = 0;
  // Starts streaming. Handlers are called from the device's own thread until stop() returns.
  virtual CameraOpenError start(FrameHandler onFrame, LostHandler onLost) = 0;
  // Stops streaming and waits for the device's thread; never called from a handler.
  virtual void stop() = 0;
  virtual bool running() const = 0;
};

class CameraSystem {
public:
  virtual ~CameraSystem() = default;

  // The cameras in discovery order; empty (and no error) on a machine without any.
  virtual std::vector<CameraInfo> cameras() = 0;
  // The camera the system offers when the user chose none: the first one found.
  virtual std::optional<CameraInfo> defaultCamera() {
    auto list = cameras();
    if (list.empty()) return std::nullopt;
    return list.front();
  }

  struct Opened {
    std::unique_ptr<CameraDevice> device;
    CameraOpenError error = CameraOpenError::None;
  };
  virtual Opened open(const std::string& id) = 0;
};

}  // namespace brevanta
