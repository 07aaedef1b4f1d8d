/*
 * Chooses the text keys shown for access failures and ended calls, and opens the desktop's
 * settings pages. The functions that ask whether a page can be opened and those that open it
 * consult one shared DesktopSettings, so they agree until useDesktopSettings() replaces it.
 */
#include "ui/access_text.h"

#include "platform/system_log.h"

#include <QProcess>
#include <QStringList>

#include <utility>

namespace brevanta {

std::string_view accessText(std::string_view failure) {
  // Matched against the start of the failure text: "camera permission denied" gives
  // "access.camera". No entry is a prefix of another, so their order does not matter.
  static constexpr std::pair<std::string_view, std::string_view> kRules[] = {
      {"camera permission", "access.camera"},   {"microphone permission", "access.microphone"},
      {"no camera", "access.noCamera"},         {"camera could not", "access.cameraBusy"},
      {"engine start", "access.audio"},
  };
  for (const auto& [prefix, key] : kRules)
    if (failure.starts_with(prefix)) return key;
  return "phase.noAccess";
}

std::optional<std::string_view> phaseText(Phase phase) {
  switch (phase) {
    case Phase::denied: return "phase.denied";
    case Phase::banned: return "phase.banned";
    case Phase::kicked: return "phase.kicked";
    case Phase::closed: return "phase.closed";
    case Phase::notFound: return "phase.notFound";
    case Phase::busy: return "phase.busy";
    case Phase::noAccess: return "phase.noAccess";
    case Phase::failed: return "phase.failed";
    // These phases have no text here. Listing them without a default lets the compiler warn when a
    // new phase is not handled.
    case Phase::idle:
    case Phase::waiting:
    case Phase::connecting:
    case Phase::live:
    case Phase::reconnecting: break;
  }
  return std::nullopt;
}

// The leading space demands a word before it, as in "camera permission".
bool namesPermission(std::string_view failure) { return failure.find(" permission") != std::string_view::npos; }

namespace {

DesktopSettings& desktopSettings() {
  static DesktopSettings settings;
  return settings;
}

void open(SettingsPane pane) {
  const auto command = desktopSettings().command(pane);
  if (!command) {
    systemLog("settings: this desktop has no known settings program for that");
    return;
  }
  QStringList arguments;
  for (const std::string& a : command->arguments) arguments << QString::fromStdString(a);
  // The settings program runs on its own and outlives this one; true means it started, not that
  // the page appeared.
  const bool started = QProcess::startDetached(QString::fromStdString(command->program), arguments);
  std::string line = "settings: " + std::string(started ? "opened " : "could not start ") + command->program;
  for (const std::string& a : command->arguments) line += " " + a;
  systemLog(line);
}

SettingsPane devicePane(bool microphone) { return microphone ? SettingsPane::microphone : SettingsPane::camera; }

}  // namespace

void useDesktopSettings(DesktopSettings settings) { desktopSettings() = std::move(settings); }

bool canOpenDevicePrivacySettings(bool microphone) {
  return desktopSettings().command(devicePane(microphone)).has_value();
}

void openDevicePrivacySettings(bool microphone) { open(devicePane(microphone)); }

bool canOpenSoundOutputSettings() { return desktopSettings().command(SettingsPane::soundOutput).has_value(); }

void openSoundOutputSettings() { open(SettingsPane::soundOutput); }

}  // namespace brevanta
