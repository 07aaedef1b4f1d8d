// Which of a camera's formats meets the host's wish, and the camera's format list for the guest's display.
#pragma once

#include "platform/camera_device.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace brevanta {

// The host's wish: longest side at most `edge`, `fps` frames per second, exactly `shortSide` pixels on the
// shorter side when it is 1 or more.
struct CameraWish {
  int edge = 1280;
  int fps = 30;
  int shortSide = 0;

  // Out-of-range parts take their defaults; a short side below 1 means any.
  static CameraWish sanitized(int edge, int fps, int shortSide);
};

// The highest rate any of the format's ranges reaches; 30 when it lists none.
double bestFrameRate(const CameraFormat& format);
// Halves away from zero.
int roundRate(double rate);

struct CameraFormatChoice {
  size_t index = 0;  // into the formats given
  int rate = 0;      // frames per second to ask the device for
};

// The format that best meets the wish, none when there is no format at all.
std::optional<CameraFormatChoice> chooseCameraFormat(const std::vector<CameraFormat>& formats, const CameraWish& wish);

// "1920x1080@30,1280x720@60,640x480@30": one entry per size with its highest rate, largest area first,
// at most 14 entries.
std::string cameraFormatListText(const std::vector<CameraFormat>& formats);

}  // namespace brevanta
