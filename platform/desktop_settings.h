// The running desktop's own settings program, where it has a known one: GNOME Settings, KDE System
// Settings, or the PulseAudio volume control. Where none is found, nothing can be opened and the screens
// only say what to do.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevanta {

enum class SettingsPane {
  microphone,   // the sound input
  // The camera: a camera refused for lack of rights needs the video group or the seat, which no desktop's
  // settings grant (GNOME's camera switch governs sandboxed applications only), so none is offered.
  camera,
  soundOutput,  // the sound output and its monitor
};

struct SettingsCommand {
  std::string program;  // the full path found in PATH
  std::vector<std::string> arguments;
  bool operator==(const SettingsCommand&) const = default;
};

class DesktopSettings {
public:
  // `currentDesktop` is XDG_CURRENT_DESKTOP (a colon-separated list), `searchPath` is PATH.
  static DesktopSettings find(std::string_view currentDesktop, std::string_view searchPath);
  static DesktopSettings fromEnvironment();

  // The command that opens `pane`, when this desktop has one.
  std::optional<SettingsCommand> command(SettingsPane pane) const;
  // For the log: "GNOME Settings", "KDE System Settings", "pavucontrol" or empty.
  const std::string& name() const { return name_; }

private:
  enum class Kind { none, gnome, kde, pavucontrol };
  Kind kind_ = Kind::none;
  std::string name_;
  std::string program_;
};

}  // namespace brevanta
