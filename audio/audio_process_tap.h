// The tap of everything this computer plays: the default sink's monitor source, recorded as stereo float at
// 48 kHz in ~10 ms fragments on the tap's own loop thread ("brevanta.guest.echo.reference"). It follows the
// default sink: when the default output changes (or its device goes away) the tap records the new
// default's monitor.
//
// The server is asked for 48 kHz; when it hands out another rate (or refuses the stream at 48 kHz and the
// tap falls back to the device's own rate), one streaming resampler converts every buffer with its state
// carried across buffers, so that the reference never drifts against the microphone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace brevanta {

class AudioProcessTap {
public:
  // n frames of interleaved stereo float and their rate (always 48,000); valid only during the call.
  using Handler = std::function<void(const float* samples, int64_t frames, double rate)>;
  struct Options {
    // Record the monitor at its device's own rate, as a server that cannot convert would hand it out.
    bool deviceRate = false;
    std::chrono::milliseconds timeout{3000};
  };

  // A running tap, or nothing when the server does not answer or the default sink has no monitor.
  static std::unique_ptr<AudioProcessTap> make(Handler handler);
  static std::unique_ptr<AudioProcessTap> make(Handler handler, const Options& options, std::string* error = nullptr);

  ~AudioProcessTap();  // stop()
  AudioProcessTap(const AudioProcessTap&) = delete;
  AudioProcessTap& operator=(const AudioProcessTap&) = delete;

  // Stops and drops whatever exists; no handler call follows its return. Safe to call repeatedly.
  void stop();
  // The monitor being recorded ("" while none) and the rate the server gives it.
  std::string monitor() const;
  uint32_t streamRate() const;
  // False once the server is lost: the tap then hears nothing and the owner should make a new one.
  bool alive() const;

  struct Inner;

private:
  AudioProcessTap() = default;
  std::shared_ptr<Inner> inner_;
};

}  // namespace brevanta
