// A playback or record stream of 32-bit float samples on one sound-server connection, asked for small
// fragments (~10 ms). Its data callback runs on the connection's loop thread (for playback, the render
// thread) and must not block: it may not query the server, take a lock that a waiting thread holds, write
// files or log.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/sound_server.h"

namespace brevanta {

class SoundStream {
public:
  struct Spec {
    std::string name = "Brevanta Guest";
    std::string device;        // "" = the server's default
    int channels = 2;
    uint32_t rate = 48000;
    int fragmentMs = 10;
    // Take the device's own rate instead of having the server convert to `rate`.
    bool deviceRate = false;
    // End the stream when its device goes away instead of letting the server move it elsewhere.
    bool dontMove = false;
    // A record stream keeps at most this much unread sound at the server; older sound is dropped, so a
    // reader that fell behind once (a busy moment) does not stay that far behind for good. 0: the
    // server's default (seconds).
    int maxBacklogMs = 0;
    // A playback stream whose frames keep their places on the server's clock: after an underrun the
    // frames that came too late are skipped, instead of the server waiting to fill its buffer again and
    // playing everything after them that much later.
    bool framesKeepPlaces = false;
    // A playback stream's sound queued at the server, in ms; 0: two fragments. The server's sink is asked
    // for half of what exceeds two fragments as its own latency.
    int bufferMs = 0;
  };
  // Fill `frames` interleaved frames of `channels` channels.
  using Render = std::function<void(float* out, int64_t frames, int channels)>;
  // `frames` interleaved frames of `channels` channels at `rate`; valid only during the call.
  using Capture = std::function<void(const float* in, int64_t frames, int channels, uint32_t rate)>;

  // Nothing, with the reason in `error`, when the stream does not become ready in the server's time.
  static std::unique_ptr<SoundStream> playback(std::shared_ptr<SoundServer> server, const Spec& spec, Render render,
                                               std::string* error = nullptr);
  static std::unique_ptr<SoundStream> record(std::shared_ptr<SoundServer> server, const Spec& spec, Capture capture,
                                             std::string* error = nullptr);
  // Told once on the connection's event queue when the stream ends by itself (its device removed, the
  // server lost).
  void setOnEnded(std::function<void()> onEnded);

  // Disconnects; no data callback runs once it returns. Never from the stream's own data callback.
  ~SoundStream();
  SoundStream(const SoundStream&) = delete;
  SoundStream& operator=(const SoundStream&) = delete;

  // The stream's real format and device, as the server settled them.
  uint32_t rate() const { return rate_; }
  int channels() const { return channels_; }
  const std::string& device() const { return device_; }
  bool ended() const;
  // Frames per data callback block of a playback stream.
  int64_t blockFrames() const { return blockFrames_; }

  struct State;

private:
  SoundStream() = default;
  static std::unique_ptr<SoundStream> open(std::shared_ptr<SoundServer> server, const Spec& spec, bool playback,
                                           Render render, Capture capture, std::string* error);

  std::shared_ptr<SoundServer> server_;
  std::unique_ptr<State> state_;
  uint32_t rate_ = 0;
  int channels_ = 0;
  int64_t blockFrames_ = 0;
  std::string device_;
};

}  // namespace brevanta
