// A private sound server with an echo path ("spk" -> 50 ms -> "room", whose monitor is the default
// microphone), a private Caches folder and settings file, an audio-log recorder and a hand-driven main
// queue, for the audio engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/guest_audio.h"
#include "platform/clock.h"
#include "platform/main_queue.h"
#include "platform/settings.h"
#include "tests/fixtures/child_process.h"
#include "tests/fixtures/pulse_server.h"

namespace brevanta::testing {

// Every audio-log line, for checks by content.
class AudioLogRecorder {
public:
  AudioLogRecorder();
  ~AudioLogRecorder();
  size_t count(const std::string& text);
  bool waitFor(const std::string& text, size_t atLeast, MainQueue& main, std::chrono::milliseconds timeout);
  std::vector<std::string> lines();
  // Also called with every line, on the logging thread and outside the recorder's lock (it may block).
  void setHook(std::function<void(const std::string&)> hook);

private:
  std::mutex m_;
  std::vector<std::string> lines_;
  std::function<void(const std::string&)> hook_;
};

class EngineFixture : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;
  // The echo path from "spk" into "room": module-loopback unless a test builds its own room.
  virtual bool addEchoPath(std::string* error) { return pulse.addEchoPath(50, error); }

  std::shared_ptr<GuestAudio> make(std::optional<bool> simulateSilentTap = false);
  // With these options; their main queue and settings are the fixture's.
  std::shared_ptr<GuestAudio> make(GuestAudio::Options options);
  // Starts with a callback that counts buffers and frames; the answer, or nothing after 15 s.
  std::optional<bool> start(GuestAudio& audio);
  bool waitForMic(GuestAudio& audio, int64_t moreBuffers, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The arguments of every loaded copy of our echo-cancel module.
  std::vector<std::string> echoCancelModules();
  // The names of our streams (playback, microphone, echo reference) open on the server.
  std::vector<std::string> ourStreams();
  // Runs the main queue until `done` or the timeout.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  PulseServer pulse;
  TempDir dir{"brevanta-engine"};
  std::unique_ptr<Settings> settings;
  MainQueue main;
  FakeClock clock;  // for engines made with it: outlives them
  AudioLogRecorder log;
  std::atomic<int64_t> micBuffers{0};
  std::atomic<int64_t> micFrames{0};
  // Sees every microphone block as well (set before the start).
  std::function<void(const float*, int64_t)> onMicHook;
  std::vector<std::shared_ptr<GuestAudio>> engines;
};

}  // namespace brevanta::testing
