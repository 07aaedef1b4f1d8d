// Inside the audio engine: what one run of the engine holds on the sound server (its streams, their
// connections and our copy of module-echo-cancel). Touched only on the control queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/guest_audio.h"
#include "platform/sound_devices.h"
#include "platform/sound_server.h"
#include "platform/sound_stream.h"

namespace brevanta {

inline constexpr const char* kMicSetting = "brevanta.guest.mic";

inline bool isOurDevice(const std::string& name) {
  return name == kEchoCancelSourceName || name == kEchoCancelSinkName;
}

struct GuestAudio::Engine {
  uint64_t id = 0;
  std::shared_ptr<SoundServer> playbackServer;
  std::unique_ptr<SoundStream> playback;
  std::string playbackDevice;  // what the playback stream was asked for
  std::shared_ptr<SoundServer> captureServer;
  std::unique_ptr<SoundStream> capture;
  std::string captureDevice;
  std::optional<uint32_t> echoModule;
  std::string sourceMaster, sinkMaster;
};

}  // namespace brevanta
