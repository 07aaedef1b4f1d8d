// The audio engine's sound-test fixture (no tests of its own here).
#include "audio/guest_audio_testing.h"

#include <stdlib.h>

#include <algorithm>
#include <sstream>

#include "audio/audio_log.h"

namespace brevanta::testing {

using namespace std::chrono_literals;

// The observer copies the hook under `m_` and calls it after release, so a hook may itself call
// `lines()`, `count()` or `setHook()`; called under the non-recursive mutex, it would deadlock.
// The line is stored first, so the hook finds it already recorded.
AudioLogRecorder::AudioLogRecorder() {
  setAudioLogObserver([this](const std::string& line) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> l(m_);
      lines_.push_back(line);
      hook = hook_;
    }
    if (hook) hook(line);
  });
}

std::vector<std::string> AudioLogRecorder::lines() {
  std::lock_guard<std::mutex> l(m_);
  return lines_;
}

void AudioLogRecorder::setHook(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> l(m_);
  hook_ = std::move(hook);
}

// The observer captures `this`, so it has to be taken out before the members it uses are
// destroyed.
AudioLogRecorder::~AudioLogRecorder() { setAudioLogObserver(nullptr); }

size_t AudioLogRecorder::count(const std::string& text) {
  std::lock_guard<std::mutex> l(m_);
  return static_cast<size_t>(
      std::count_if(lines_.begin(), lines_.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; }));
}

// `atLeast` is a total over the lines recorded since construction, not a number of further ones:
// with two matches already there, waiting for the next takes 3.
bool AudioLogRecorder::waitFor(const std::string& text, size_t atLeast, MainQueue& main,
                               std::chrono::milliseconds timeout) {
  return main.runUntil([&] { return count(text) >= atLeast; }, timeout);
}

// Each ASSERT returns from this function on failure, so a later step runs only when those before
// it succeeded. The default sink and source are chosen last, after the echo path has been added.
void EngineFixture::SetUp() {
  std::string error;
  ASSERT_TRUE(pulse.start(&error)) << error;
  pulse.exportToEnvironment();
  ::setenv("XDG_CACHE_HOME", dir.path().c_str(), 1);
  settings = std::make_unique<Settings>(dir.path() / "settings.json");
  ASSERT_TRUE(addEchoPath(&error)) << error;
  ASSERT_TRUE(pulse.restartSinkClocks(&error)) << error;
  ASSERT_TRUE(pulse.pactl({"set-default-sink", "spk"}));
  ASSERT_TRUE(pulse.pactl({"set-default-source", "room.monitor"}));
}

void EngineFixture::TearDown() {
  for (auto& e : engines) {
    e->stop();
    e->controlQueue().sync([] {});
  }
  // The speaker reference's stop runs on the main queue.
  main.runUntil([] { return false; }, 100ms);
  // The predicate above never holds, so the main queue is run for the whole 100 ms before the
  // fixture lets go of its engines.
  engines.clear();
  flushAudioLog();
  ::unsetenv("XDG_CACHE_HOME");
}

std::shared_ptr<GuestAudio> EngineFixture::make(std::optional<bool> simulateSilentTap) {
  GuestAudio::Options o;
  o.reference.simulateSilentTap = simulateSilentTap;
  return make(o);
}

// The fixture's own queue and settings replace whatever the caller put in those two options.
// Keeping a shared reference lets `TearDown` stop the engine even if the test has dropped its own.
std::shared_ptr<GuestAudio> EngineFixture::make(GuestAudio::Options o) {
  o.main = &main;
  o.settings = settings.get();
  auto audio = GuestAudio::make(o);
  engines.push_back(audio);
  return audio;
}

// An empty result means that no completion came within 15 s, while false is a failure the engine
// itself reported.
std::optional<bool> EngineFixture::start(GuestAudio& audio) {
  std::optional<bool> result;
  audio.start(
      [this](const float* samples, int64_t frames) {
        if (onMicHook) onMicHook(samples, frames);
        // Counted after the hook, so once `waitForMic` sees a buffer, the hook has returned for
        // it.
        micBuffers.fetch_add(1);
        micFrames.fetch_add(frames);
      },
      [&](bool ok) { result = ok; });
  main.runUntil([&] { return result.has_value(); }, 15s);
  return result;
}

// The target is relative to the count at the call: with 40 buffers so far and `moreBuffers` 5, it
// waits for 45. The counter belongs to the fixture, so buffers from every engine started through
// `start` add to it.
bool EngineFixture::waitForMic(GuestAudio&, int64_t moreBuffers, std::chrono::milliseconds timeout) {
  const int64_t target = micBuffers.load() + moreBuffers;
  return main.runUntil([&] { return micBuffers.load() >= target; }, timeout);
}

std::vector<std::string> EngineFixture::echoCancelModules() {
  std::string out;
  pulse.pactl({"list", "short", "modules"}, &out);
  std::vector<std::string> found;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find("module-echo-cancel") != std::string::npos && line.find("brevanta_echo_source") != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

std::vector<std::string> EngineFixture::ourStreams() {
  std::vector<std::string> found;
  for (const char* kind : {"sink-inputs", "source-outputs"}) {
    std::string out;
    pulse.pactl({"list", kind}, &out);
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find("media.name = \"Brevanta");
      // The 14 skips `media.name = "`, and the 15 also takes off the closing quote at the line's
      // end: a 27-character line `media.name = "Brevanta Mic"` with `at` 0 gives 12 characters,
      // `Brevanta Mic`.
      if (at != std::string::npos) found.push_back(line.substr(at + 14, line.size() - at - 15));
    }
  }
  return found;
}

bool EngineFixture::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return main.runUntil(done, timeout);
}

}  // namespace brevanta::testing
