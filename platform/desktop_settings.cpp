/*
 * Picks the settings program that can be opened on this desktop and builds its command line.
 * fromEnvironment() passes two environment variables to find(), which tries the desktop's own
 * program first and pavucontrol last, and takes one only if an executable is found in the search
 * path. command() then works from the stored kind and path alone, without looking at the
 * environment or disk again.
 */
#include "platform/desktop_settings.h"

#include <unistd.h>

#include <cstdlib>

namespace brevanta {
namespace {

// Changes ASCII letters only, whatever the locale.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// `wanted` must be lower case, since only the list's entries are lowered: "ubuntu:GNOME" is
// compared as "ubuntu", then as "gnome".
bool desktopListNames(std::string_view list, std::string_view wanted) {
  while (!list.empty()) {
    const size_t colon = list.find(':');
    if (lowered(list.substr(0, colon)) == wanted) return true;
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return false;
}

// The first executable `name` in the colon-separated `searchPath`; empty entries are skipped, not read as
// the working folder.
std::string executableIn(std::string_view searchPath, std::string_view name) {
  while (!searchPath.empty()) {
    const size_t colon = searchPath.find(':');
    const std::string_view dir = searchPath.substr(0, colon);
    // Relative folders are skipped as well, so the result does not depend on the working folder.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    searchPath.remove_prefix(colon + 1);
  }
  return {};
}

}  // namespace

DesktopSettings DesktopSettings::find(std::string_view currentDesktop, std::string_view searchPath) {
  DesktopSettings found;
  // Fills `found` even when the program is missing. A later attempt overwrites that, and the last
  // return hands out a fresh object, so the name of a missing program never gets out.
  auto use = [&found](Kind kind, const char* name, std::string program) {
    found.kind_ = kind;
    found.name_ = name;
    found.program_ = std::move(program);
    return !found.program_.empty();
  };
  if (desktopListNames(currentDesktop, "gnome") &&
      use(Kind::gnome, "GNOME Settings", executableIn(searchPath, "gnome-control-center")))
    return found;
  if (desktopListNames(currentDesktop, "kde") &&
      use(Kind::kde, "KDE System Settings", executableIn(searchPath, "systemsettings")))
    return found;
  if (use(Kind::pavucontrol, "pavucontrol", executableIn(searchPath, "pavucontrol"))) return found;
  return DesktopSettings();
}

DesktopSettings DesktopSettings::fromEnvironment() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  const char* path = std::getenv("PATH");
  return find(desktop ? desktop : "", path ? path : "");
}

std::optional<SettingsCommand> DesktopSettings::command(SettingsPane pane) const {
  if (pane == SettingsPane::camera) return std::nullopt;
  switch (kind_) {
    case Kind::none: return std::nullopt;
    case Kind::gnome: return SettingsCommand{program_, {"sound"}};
    case Kind::kde: return SettingsCommand{program_, {"kcm_pulseaudio"}};
    case Kind::pavucontrol:
      // Its tabs: input devices for the microphone, output devices for what the computer plays.
      return SettingsCommand{program_, {pane == SettingsPane::microphone ? "--tab=4" : "--tab=3"}};
  }
  return std::nullopt;
}

}  // namespace brevanta
