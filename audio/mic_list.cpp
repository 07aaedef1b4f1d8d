/*
 * Builds the microphone list: a default entry with an empty id, then the sound server's usable
 * microphone sources. When connecting or querying fails, the default entry alone is returned.
 */
#include <mutex>

#include "audio/guest_audio.h"
#include "platform/sound_devices.h"
#include "platform/sound_server.h"
#include "text/localized_text.h"

namespace brevanta {

std::vector<MicInput> GuestAudio::listMics() {
  std::vector<MicInput> list{{"", localizedText("mic.default")}};
  // One connection for the pickers' refreshes, made again when the server was lost.
  static std::mutex m;
  static std::shared_ptr<SoundServer> server;
  std::shared_ptr<SoundServer> use;
  {
    std::lock_guard<std::mutex> l(m);
    if (!server || !server->alive()) {
      server = SoundServer::connect(SoundRole::control, nullptr, std::chrono::seconds(1));
      if (server) server->setQueryTimeout(std::chrono::seconds(1));
    }
    // The query works on this copy outside the lock, so a slow answer doesn't block other callers,
    // and a reconnect meanwhile can't destroy the connection in use.
    use = server;
  }
  if (!use) return list;
  auto sources = use->sources();
  if (!sources) return list;
  for (const auto& d : microphoneSources(*sources)) {
    if (d.channels < 1 || d.name.empty()) continue;
    list.push_back({d.name, d.description.empty() ? d.name : d.description});
  }
  return list;
}

}  // namespace brevanta
