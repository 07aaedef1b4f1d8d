// What the sound server tells about itself and its devices, and the changes between two looks at it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brevanta {

// Our own echo-cancel devices (module-echo-cancel, loaded by the audio engine). They are ours, never
// the guest's choice, so device lists leave them out.
inline constexpr const char* kEchoCancelSourceName = "brevanta_echo_source";
inline constexpr const char* kEchoCancelSinkName = "brevanta_echo_sink";

// The server's port types (numbering of libpulse's pa_device_port_type).
enum class SoundPortType : uint32_t {
  unknown = 0, aux = 1, speaker = 2, headphones = 3, line = 4, mic = 5, headset = 6, handset = 7,
  earpiece = 8, spdif = 9, hdmi = 10, tv = 11, radio = 12, video = 13, usb = 14, bluetooth = 15,
  portable = 16, handsfree = 17, car = 18, hifi = 19, phone = 20, network = 21, analog = 22,
};

struct SoundDevice {
  uint32_t index = 0;
  std::string name;
  std::string description;
  uint32_t rate = 0;
  int channels = 0;
  bool monitor = false;        // a source that is a sink's monitor
  std::string monitorSource;   // a sink's monitor source ("" when it has none)
  std::string activePort;      // "" when the device has no ports
  std::string activePortDescription;
  SoundPortType activePortType = SoundPortType::unknown;
  bool network = false;        // the server's network flag: the device is reached over the network
  std::string bus;             // property device.bus ("usb", "bluetooth", "pci", ...)
  std::string formFactor;      // property device.form_factor ("headphones", "headset", "speaker", ...)
  std::string driver;
  uint32_t ownerModule = UINT32_MAX;
};

struct SoundServerInfo {
  std::string serverName;
  std::string serverVersion;
  std::string defaultSink;
  std::string defaultSource;
  uint32_t rate = 0;
};

struct SoundSnapshot {
  SoundServerInfo server;
  std::vector<SoundDevice> sinks;
  std::vector<SoundDevice> sources;
};

struct SoundChange {
  enum class Kind { defaultSink, defaultSource, sinkAdded, sinkRemoved, sourceAdded, sourceRemoved, sinkPort,
                    sourcePort };
  Kind kind;
  std::string name;  // the device concerned (the new default for the two default kinds)
  bool operator==(const SoundChange&) const = default;
};

// What changed from `before` to `after`: defaults first, then removed, added and re-ported devices.
// Devices are matched by name; a device whose active port differs is a port change (headphones plugged
// into the same output).
std::vector<SoundChange> diffSoundSnapshots(const SoundSnapshot& before, const SoundSnapshot& after);

// Sources the guest can record from: no monitors, not our echo-cancel source.
std::vector<SoundDevice> microphoneSources(const std::vector<SoundDevice>& sources);

}  // namespace brevanta
