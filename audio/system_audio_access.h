// System-audio capture access. A Linux desktop has no per-application permission for hearing what the
// computer plays: access counts as granted when the sound server answers and the default output has a
// monitor to record, and as unknown otherwise. Nothing here ever prompts.
#pragma once

namespace brevanta {

class SystemAudioAccess {
public:
  enum class Status { granted, denied, notAsked, unknown };

  static Status status();
  // The number written in logs: granted 1, denied 0, notAsked -1, unknown -2.
  static int logNumber(Status status);
  // Never prompts: it only points to the settings (which logs).
  static void requestAccess();
  // There is no settings pane for this on a Linux desktop: logs and opens nothing.
  static void openPrivacySettings();
};

}  // namespace brevanta
