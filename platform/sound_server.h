// One connection to the sound server (PulseAudio, or PipeWire's PulseAudio server): its own threaded
// main loop, named by its role, so that a slow or stalled role never holds up another. Playback runs its
// render callbacks on the playback connection's loop (the render thread), each capture on its own.
//
// Queries wait for the server with a time limit and answer "nothing" when it does not answer, when the
// connection is lost, or when called on the connection's own loop thread: a lost server is reported
// (`setOnLost`), never a hang. Change events and the loss report run on the connection's event queue,
// outside every lock of this layer and of libpulse.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sound_devices.h"

struct pa_threaded_mainloop;
struct pa_context;

namespace brevanta {

class SerialQueue;

enum class SoundRole { playback, capture, microphone, monitorTap, control };

class SoundServer : public std::enable_shared_from_this<SoundServer> {
public:
  using Changes = std::function<void(const std::vector<SoundChange>&, const SoundSnapshot&)>;
  struct Module {
    uint32_t index = 0;
    std::string name;
    std::string argument;
  };

  // Connects to the server named by PULSE_SERVER (or the user's default); nothing when it does not
  // answer within `timeout`, with the reason in `error`.
  static std::shared_ptr<SoundServer> connect(SoundRole role, std::string* error = nullptr,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(3));
  // The name of the loop thread of each role (the render thread for playback); the kernel keeps the first
  // 15 characters.
  static const char* threadName(SoundRole role);

  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  SoundRole role() const;
  // False once the server went away or the connection failed; it never comes back (connect anew).
  bool alive() const;
  // Told once, with the server's reason, when the connection is lost. Set it before relying on it; a
  // callback set after the loss is called at once (on the event queue).
  void setOnLost(std::function<void(const std::string&)> onLost);
  // Starts watching the server's, sinks' and sources' changes. `changes` gets every difference that
  // matters (defaults, devices added or removed, the active port of a device) with the new snapshot.
  bool watch(Changes changes);

  std::optional<SoundServerInfo> serverInfo();
  std::optional<SoundSnapshot> snapshot();
  std::optional<std::vector<SoundDevice>> sinks();
  std::optional<std::vector<SoundDevice>> sources();
  // By name; "@DEFAULT_SINK@" and "@DEFAULT_SOURCE@" name the defaults.
  std::optional<SoundDevice> sink(const std::string& name);
  std::optional<SoundDevice> source(const std::string& name);
  std::optional<std::vector<Module>> modules();
  // The module's index, or nothing with the server's reason in `error`.
  std::optional<uint32_t> loadModule(const std::string& name, const std::string& argument,
                                     std::string* error = nullptr);
  bool unloadModule(uint32_t index);
  bool setDefaultSink(const std::string& name);
  bool setDefaultSource(const std::string& name);

  void setQueryTimeout(std::chrono::milliseconds timeout);

  // For the streams of this layer.
  struct Impl;
  Impl& impl() { return *impl_; }

private:
  SoundServer(SoundRole role);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brevanta
