// The explanations of why a session ended or could not start, shared by the entry and room screens.
#pragma once

#include "platform/desktop_settings.h"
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

// The desktop's own settings program, found once at start; until then (and in tests that set none) there is
// nothing to open.
void useDesktopSettings(DesktopSettings settings);
// Whether the desktop has a pane for the microphone (true) or the camera (false): a button to it is offered
// only then.
bool canOpenDevicePrivacySettings(bool microphone);
// Opens the desktop's sound input pane (microphone) or camera pane, where there is one.
void openDevicePrivacySettings(bool microphone);
bool canOpenSoundOutputSettings();
// Opens the desktop's sound output settings, where another output (one with a monitor) can be chosen.
void openSoundOutputSettings();

}  // namespace brevanta
