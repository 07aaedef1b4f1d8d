// The explanations of why a session ended or could not start, shared by the entry and room screens.
#pragma once

#include "session/phase.h"

#include <optional>
#include <string>
#include <string_view>

namespace brevanta {

// The text key that explains a device failure text (the audio engine's or the camera's).
std::string_view accessText(std::string_view failure);
// The text key that explains a final phase; none for the phases of a running session and for idle.
std::optional<std::string_view> phaseText(Phase phase);
// Whether a failure text names a missing permission, so a way into the settings is worth offering.
bool namesPermission(std::string_view failure);
// Linux has no per-application device privacy pane to open: says so in the log.
void openDevicePrivacySettings(bool microphone);

}  // namespace brevanta
