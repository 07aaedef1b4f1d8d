#include "audio/system_audio_access.h"

#include <memory>
#include <mutex>

#include "audio/audio_log.h"
#include "platform/sound_server.h"

namespace brevanta {

namespace {

// One control connection for every look, made again when the server was lost.
std::shared_ptr<SoundServer> controlConnection() {
  static std::mutex m;
  static std::shared_ptr<SoundServer> server;
  std::lock_guard<std::mutex> l(m);
  if (!server || !server->alive()) {
    server = SoundServer::connect(SoundRole::control, nullptr, std::chrono::seconds(1));
    if (server) server->setQueryTimeout(std::chrono::seconds(1));
  }
  return server;
}

}  // namespace

SystemAudioAccess::Status SystemAudioAccess::status() {
  auto server = controlConnection();
  if (!server) return Status::unknown;
  auto sink = server->sink("@DEFAULT_SINK@");
  return sink && !sink->monitorSource.empty() ? Status::granted : Status::unknown;
}

int SystemAudioAccess::logNumber(Status status) {
  switch (status) {
    case Status::granted: return 1;
    case Status::denied: return 0;
    case Status::notAsked: return -1;
    case Status::unknown: return -2;
  }
  return -2;
}

void SystemAudioAccess::requestAccess() {
  // Access here is always decided one way or the other, and a decided access sends the guest to the
  // settings; there is never a prompt to show.
  openPrivacySettings();
}

void SystemAudioAccess::openPrivacySettings() {
  audioLog("Brevanta Guest: no system sound settings to open on this desktop (sound access needs the sound "
           "server and a monitor of the default output)");
}

}  // namespace brevanta
