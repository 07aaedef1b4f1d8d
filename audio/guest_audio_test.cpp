// The engine's start and stop where no sound server answers: failures, and what a failed start leaves.
#include "audio/guest_audio.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>

#include "audio/audio_log.h"
#include "platform/settings.h"
#include "tests/fixtures/child_process.h"

namespace brevanta {
namespace {

using namespace std::chrono_literals;

// No server at the address, and the logs in a folder of the program's own. The engine's and the log's threads
// read both: they are set once, while the program loads, before any of its threads starts.
const testing::TempDir& noServerFolder() {
  static const testing::TempDir dir{"brevanta-noserver"};
  return dir;
}
[[maybe_unused]] const bool noServerEnvironment = [] {
  ::setenv("PULSE_SERVER", ("unix:" + (noServerFolder().path() / "nothing.sock").string()).c_str(), 1);
  ::setenv("XDG_CACHE_HOME", noServerFolder().path().c_str(), 1);
  return true;
}();

class NoServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    setAudioLogObserver([this](const std::string& line) {
      std::lock_guard<std::mutex> l(m);
      lines.push_back(line);
    });
  }
  void TearDown() override {
    setAudioLogObserver(nullptr);
    flushAudioLog();
  }
  size_t linesWith(const std::string& text) {
    std::lock_guard<std::mutex> l(m);
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                              [&](const std::string& s) { return s.find(text) != std::string::npos; }));
  }
  std::shared_ptr<GuestAudio> make(std::function<bool()> permitted = nullptr) {
    GuestAudio::Options o;
    o.main = &main;
    o.settings = &settings;
    o.permitted = std::move(permitted);
    o.serverTimeout = 500ms;
    o.reference.simulateSilentTap = false;
    return GuestAudio::make(o);
  }
  std::optional<bool> start(GuestAudio& audio, int* micCalls) {
    std::optional<bool> result;
    audio.start([micCalls](const float*, int64_t) { ++*micCalls; }, [&](bool ok) { result = ok; });
    main.runUntil([&] { return result.has_value(); }, 10s);
    return result;
  }

  testing::TempDir dir{"brevanta-noserver"};
  Settings settings{dir.path() / "settings.json"};
  MainQueue main;
  std::mutex m;
  std::vector<std::string> lines;
};

TEST_F(NoServerTest, AFailedStartLeavesNoMicrophoneCallbackSoAChoiceLaterStartsNothing) {
  auto audio = make();
  int calls = 0;
  EXPECT_EQ(start(*audio, &calls), false);
  EXPECT_EQ(audio->failure().rfind("engine start: ", 0), 0u) << audio->failure();
  EXPECT_FALSE(audio->running());
  audio->selectMic("usb-mic");
  audio->controlQueue().sync([] {});
  main.runUntil([] { return false; }, 50ms);
  EXPECT_EQ(linesWith("microphone chosen: usb-mic"), 1u);
  EXPECT_EQ(linesWith("microphone switch"), 0u);
  EXPECT_EQ(settings.string("brevanta.guest.mic"), "usb-mic");
  audio->stop();
  audio->controlQueue().sync([] {});
}

TEST_F(NoServerTest, RefusedAccessFailsWithThePermissionTextAndTouchesNothingElse) {
  auto audio = make([] { return false; });
  int calls = 0;
  EXPECT_EQ(start(*audio, &calls), false);
  EXPECT_EQ(audio->failure(), "microphone permission");
  EXPECT_EQ(linesWith("Brevanta Guest: microphone permission refused"), 1u);
  EXPECT_EQ(linesWith("audio engine"), 0u);
  EXPECT_FALSE(audio->running());
  // The start's work on the control queue still holds the engine: it lets go here, not beside this fixture's
  // main queue going.
  audio->controlQueue().sync([] {});
}

TEST_F(NoServerTest, AStopDuringAStartMakesItAnswerFalseWithoutAFailure) {
  auto audio = make();
  std::optional<bool> result;
  // The control queue is held until the stop has been made, so the start finds its token stale.
  std::promise<void> hold;
  auto held = hold.get_future().share();
  audio->controlQueue().async([held] { held.wait(); });
  audio->start([](const float*, int64_t) {}, [&](bool ok) { result = ok; });
  audio->stop();
  hold.set_value();
  main.runUntil([&] { return result.has_value(); }, 10s);
  EXPECT_EQ(result, false);
  EXPECT_EQ(audio->failure(), "");
  EXPECT_FALSE(audio->running());
  // The stop's teardown holds the engine while it runs: ended there, the engine would post to this
  // fixture's main queue while the fixture is being destroyed.
  audio->controlQueue().sync([] {});
}

}  // namespace
}  // namespace brevanta
