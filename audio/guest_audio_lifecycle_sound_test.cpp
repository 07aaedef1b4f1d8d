// What the audio engine leaves running on a private PulseAudio server once it is stopped, or dropped at
// quit, and what it starts when echo control is not allowed.
#include "audio/guest_audio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "audio/guest_audio_testing.h"
#include "platform/settings.h"

namespace brevanta {
namespace {

using namespace std::chrono_literals;
using testing::EngineFixture;
using Strings = std::vector<std::string>;

// The stop comes while the control queue is inside a start or a microphone switch, after its set-up and
// before its engine start, which then succeeds and configures the speaker reference behind the stop's back.
TEST_F(EngineFixture, AStopDuringAStartOrASwitchThatThenSucceedsLeavesNothingRunning) {
  for (bool duringSwitch : {false, true}) {
    SCOPED_TRACE(duringSwitch ? "switch" : "start");
    settings->setString("brevanta.guest.mic", duringSwitch ? "" : "gone-mic");
    auto audio = make();
    if (duringSwitch) {
      ASSERT_EQ(start(*audio), true) << audio->failure();
      ASSERT_TRUE(runUntil([&] { return audio->reference()->hasTap(); }, 5s));
    }
    // The set-up logs that the chosen microphone is missing; the control queue waits there for the stop.
    std::promise<void> stopped;
    auto stoppedFuture = stopped.get_future().share();
    std::atomic<bool> inSetUp{false};
    log.setHook([&, stoppedFuture](const std::string& line) {
      if (line.find("chosen microphone is not connected") == std::string::npos || inSetUp.exchange(true)) return;
      stoppedFuture.wait();
    });
    std::optional<bool> answer;
    if (duringSwitch) {
      audio->selectMic("gone-mic");
    } else {
      audio->start([](const float*, int64_t) {}, [&](bool ok) { answer = ok; });
    }
    ASSERT_TRUE(runUntil([&] { return inSetUp.load(); }, 10s));
    audio->stop();
    stopped.set_value();
    audio->controlQueue().sync([] {});
    if (!duringSwitch) {
      ASSERT_TRUE(runUntil([&] { return answer.has_value(); }, 5s));
      EXPECT_EQ(answer, false);
    }
    EXPECT_GE(log.count("audio engine running"), duringSwitch ? 2u : 1u) << "the engine never started";
    // Whatever the main queue still holds runs now.
    runUntil([] { return false; }, 1s);
    EXPECT_FALSE(audio->reference()->started());
    EXPECT_FALSE(audio->reference()->hasTap());
    EXPECT_EQ(ourStreams(), Strings{});
    EXPECT_EQ(echoCancelModules(), Strings{});
    log.setHook(nullptr);
    audio->stop();
    engines.clear();
  }
}

// Quit while in a room: the application leaves (a stop) after its event loop has ended, so nothing posted
// to the main queue runs any more, and drops the engine. Whoever still holds the speaker reference then
// (a tap delivery under way) must find it without a tap feeding the canceller that went with the engine.
TEST_F(EngineFixture, QuittingInARoomStopsTheTapBeforeTheCancellerGoes) {
  auto audio = make();
  ASSERT_EQ(start(*audio), true) << audio->failure();
  ASSERT_TRUE(runUntil([&] { return audio->reference()->hasTap(); }, 5s));
  ASSERT_TRUE(waitForMic(*audio, 20));
  std::shared_ptr<SpeakerReference> reference = audio->reference();
  std::weak_ptr<GuestAudio> gone = audio;
  audio->stop();
  engines.clear();
  audio.reset();
  // The teardown the stop queued holds the engine while it runs: it goes when that ends, on either thread. Its
  // hold on the reference goes last, after its stop; once only this test holds the reference, a new hold (a
  // count change ordered after that one) makes what the stop left readable here.
  for (int i = 0; i < 500 && reference.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(reference.use_count(), 1);
  ASSERT_TRUE(gone.expired());
  const std::shared_ptr<SpeakerReference> held = reference;
  EXPECT_FALSE(held->hasTap());
  EXPECT_FALSE(held->started());
  EXPECT_EQ(ourStreams(), Strings{});
  EXPECT_EQ(echoCancelModules(), Strings{});
}

// The last hold on the engine may go while the microphone's thread is inside a delivery and the stop's
// teardown is still queued behind other control work. The engine goes all the same, and its hold on the
// speaker reference with it: a delivery never ends up running the engine's teardown, which would wait there
// for the control queue while the control queue waits for the delivery to return.
TEST_F(EngineFixture, TheLastDropDuringAMicrophoneDeliveryStillTearsTheEngineDown) {
  std::atomic<bool> hold{false};
  std::promise<void> delivering, deliveryFree, controlFree;
  auto deliveryFreed = deliveryFree.get_future().share();
  onMicHook = [&, deliveryFreed](const float*, int64_t) {
    if (!hold.exchange(false)) return;
    delivering.set_value();
    deliveryFreed.wait();
  };
  auto audio = make();
  ASSERT_EQ(start(*audio), true) << audio->failure();
  ASSERT_TRUE(waitForMic(*audio, 5));
  std::shared_ptr<SpeakerReference> reference = audio->reference();
  std::weak_ptr<GuestAudio> gone = audio;
  hold = true;
  const bool inDelivery = delivering.get_future().wait_for(5s) == std::future_status::ready;
  if (!inDelivery) {
    hold = false;
    deliveryFree.set_value();
  }
  ASSERT_TRUE(inDelivery);
  // The stop's teardown waits behind this.
  audio->controlQueue().async([controlFreed = controlFree.get_future().share()] { controlFreed.wait(); });
  audio->stop();
  engines.clear();
  // Once this thread's hold has gone (its drop may be the last and then waits for both), the delivery
  // returns; once the engine is going, the control queue moves on.
  const long holds = gone.use_count();
  std::thread freeing([&] {
    for (int i = 0; i < 5000 && gone.use_count() >= holds; ++i) std::this_thread::sleep_for(1ms);
    deliveryFree.set_value();
    for (int i = 0; i < 5000 && !gone.expired(); ++i) std::this_thread::sleep_for(1ms);
    controlFree.set_value();
  });
  audio.reset();
  freeing.join();
  ASSERT_TRUE(gone.expired());
  // The teardown of whoever dropped the engine last ends with its hold on the reference.
  for (int i = 0; i < 500 && reference.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(reference.use_count(), 1);
  EXPECT_EQ(ourStreams(), Strings{});
  EXPECT_EQ(echoCancelModules(), Strings{});
}

// Leaving and quitting together with the reference on a thread of its own, as the application has it: the
// stop the leave posts there may be running while the engine goes. The tap is stopped by one of them, never by
// both at once, every time.
TEST_F(EngineFixture, QuittingRightAfterAStopWithTheReferenceOnItsOwnThreadStopsItOnce) {
  const std::string tapOn = "speaker echo on, reference = everything the computer plays";
  GuestAudio::Options options;
  options.referenceOnOwnThread = true;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const size_t tapsBefore = log.count(tapOn);
    auto audio = make(options);
    ASSERT_EQ(start(*audio), true) << audio->failure();
    ASSERT_TRUE(log.waitFor(tapOn, tapsBefore + 1, main, 5s));
    std::shared_ptr<SpeakerReference> reference = audio->reference();
    std::weak_ptr<GuestAudio> gone = audio;
    audio->stop();
    // Once the stop's teardown has let go of the engine, the drop below is the last one.
    audio->controlQueue().sync([] {});
    engines.clear();
    audio.reset();
    ASSERT_TRUE(gone.expired());
    // The reference's thread has ended with the engine: what it left is readable here.
    EXPECT_FALSE(reference->hasTap());
    EXPECT_FALSE(reference->started());
  }
  EXPECT_EQ(ourStreams(), Strings{});
  EXPECT_EQ(echoCancelModules(), Strings{});
}

TEST_F(EngineFixture, WithNoEchoCancellerEchoControlStaysOffAndNothingTapsTheOutput) {
  settings->setBoolean("noEchoCanceller", true);
  auto audio = make();
  ASSERT_EQ(start(*audio), true) << audio->failure();
  ASSERT_TRUE(waitForMic(*audio, 50));
  // The reference's configuration has reached the main queue and run by now.
  runUntil([] { return false; }, 500ms);
  EXPECT_FALSE(audio->reference()->started());
  EXPECT_FALSE(audio->reference()->hasTap());
  EXPECT_EQ(log.count("own echo canceller on"), 0u);
  EXPECT_EQ(log.count("speaker echo"), 0u);
  for (const auto& name : ourStreams()) EXPECT_EQ(name.find("echo reference"), std::string::npos) << name;

  // Allowed again, the next start turns it on.
  settings->setBoolean("noEchoCanceller", false);
  audio->stop();
  ASSERT_EQ(start(*audio), true) << audio->failure();
  EXPECT_TRUE(runUntil([&] { return audio->reference()->hasTap(); }, 5s));
  EXPECT_EQ(log.count("own echo canceller on (voice processing 1)"), 1u);
}

}  // namespace
}  // namespace brevanta
