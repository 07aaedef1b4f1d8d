#include "ui/access_text.h"

#include "platform/system_log.h"

#include <utility>

namespace brevanta {

std::string_view accessText(std::string_view failure) {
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
    case Phase::idle:
    case Phase::waiting:
    case Phase::connecting:
    case Phase::live:
    case Phase::reconnecting: break;
  }
  return std::nullopt;
}

bool namesPermission(std::string_view failure) { return failure.find(" permission") != std::string_view::npos; }

void openDevicePrivacySettings(bool microphone) {
  systemLog(microphone ? "privacy settings: the desktop has no microphone permission to change; check that the "
                         "user may open the sound devices (audio group, PipeWire or PulseAudio access)"
                       : "privacy settings: the desktop has no camera permission to change; check that the user "
                         "may open /dev/video* (video group)");
}

}  // namespace brevanta
