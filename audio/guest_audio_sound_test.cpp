// The audio engine against a private PulseAudio server: voice processing through the server's echo
// canceller, recovery from stalls, device removal and default changes.
#include "audio/guest_audio.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <future>
#include <thread>

#include "audio/audio_log.h"
#include "platform/settings.h"
#include "tests/fixtures/child_process.h"
#include "audio/guest_audio_testing.h"

namespace brevanta {
namespace {

using namespace std::chrono_literals;
using testing::EngineFixture;

TEST_F(EngineFixture, VoiceProcessingIsTheServersWebRtcCancellerAndAStaleCopyIsReplaced) {
  // A copy left behind by an earlier run of the program.
  ASSERT_TRUE(pulse.pactl({"load-module", "module-echo-cancel", "aec_method=webrtc",
                           "source_name=brevanta_echo_source", "sink_name=brevanta_echo_sink",
                           "source_master=room.monitor", "sink_master=spk"}));
  auto audio = make();
  ASSERT_EQ(start(*audio), true) << audio->failure();
  const auto state = audio->engineState();
  EXPECT_TRUE(state.voiceProcessing);
  EXPECT_EQ(state.input, "brevanta_echo_source");
  EXPECT_EQ(state.output, "brevanta_echo_sink");
  EXPECT_EQ(state.sourceMaster, "room.monitor");
  EXPECT_EQ(state.sinkMaster, "spk");
  const auto modules = echoCancelModules();
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_NE(modules[0].find("aec_args=\"analog_gain_control=0\""), std::string::npos) << modules[0];
  EXPECT_TRUE(waitForMic(*audio, 100)) << "no microphone buffers";
  EXPECT_EQ(log.count("audio engine running, input brevanta_echo_source"), 1u);
  EXPECT_EQ(log.count("own echo canceller on (voice processing 1)"), 1u);

  std::vector<float> levels;
  audio->setOnLevel([&](float db) { levels.push_back(db); });
  audio->stop();
  audio->controlQueue().sync([] {});
  main.runUntil([&] { return !levels.empty() && levels.back() == -90.0f; }, 2s);
  ASSERT_FALSE(levels.empty());
  EXPECT_EQ(levels.back(), -90.0f);
  EXPECT_TRUE(echoCancelModules().empty());
  EXPECT_FALSE(audio->running());
  audio->setOnLevel(nullptr);
}

TEST_F(EngineFixture, AStallIsRecoveredByTheWatchdogAndSoIsALaterOne) {
  settings->setBoolean("noVoiceProcessing", true);
  auto audio = make();
  ASSERT_EQ(start(*audio), true) << audio->failure();
  ASSERT_TRUE(waitForMic(*audio, 50));
  for (size_t stall = 1; stall <= 2; ++stall) {
    SCOPED_TRACE(stall);
    const size_t starts = log.count("audio engine running");
    // The microphone's device stops delivering.
    ASSERT_TRUE(pulse.pactl({"suspend-sink", "room", "1"}));
    ASSERT_TRUE(log.waitFor("microphone delivered nothing for 2 s (engine running 1), recovery 1", stall, main, 6s));
    ASSERT_TRUE(log.waitFor("audio engine running", starts + 1, main, 5s)) << "the recovery restarted nothing";
    ASSERT_TRUE(pulse.pactl({"suspend-sink", "room", "0"}));
    ASSERT_TRUE(waitForMic(*audio, 50));
    // Buffers flow: the watchdog counts its recoveries from 1 again.
    runUntil([] { return false; }, 2500ms);
  }
  EXPECT_EQ(log.count("recovery 1"), 2u);
}

TEST_F(EngineFixture, ARecoveryThatFindsTheEngineStoppedLeavesTheWatchdogFreeForTheNextSession) {
  settings->setBoolean("noVoiceProcessing", true);
  auto audio = make();
  ASSERT_EQ(start(*audio), true) << audio->failure();
  ASSERT_TRUE(waitForMic(*audio, 50));
  // The recovery is asked for while the control queue is busy, and runs only after the session stopped.
  std::promise<void> hold;
  auto held = hold.get_future().share();
  audio->controlQueue().async([held] { held.wait(); });
  ASSERT_TRUE(pulse.pactl({"suspend-sink", "room", "1"}));
  ASSERT_TRUE(log.waitFor("microphone delivered nothing for 2 s", 1, main, 6s));
  audio->stop();
  hold.set_value();
  audio->controlQueue().sync([] {});
  runUntil([] { return false; }, 200ms);

  // The next session meets a stalled microphone at once: the watchdog must still act.
  ASSERT_EQ(start(*audio), true) << audio->failure();
  EXPECT_TRUE(log.waitFor("microphone delivered nothing for 2 s", 2, main, 6s));
  ASSERT_TRUE(pulse.pactl({"suspend-sink", "room", "0"}));
  EXPECT_TRUE(waitForMic(*audio, 50));
}

TEST_F(EngineFixture, AChosenMicrophoneIsRecordedOnItsOwnAndItsRemovalFallsBackToTheDefault) {
  // A microphone of its own: the room as a second, separate device.
  std::string out;
  ASSERT_TRUE(pulse.pactl({"load-module", "module-remap-source", "master=room.monitor", "source_name=usbmic",
                           "source_properties=device.description=USBmic"},
                          &out))
      << out;
  const std::string module = out.substr(0, out.find_first_of("\r\n"));
  const auto mics = GuestAudio::listMics();
  ASSERT_GE(mics.size(), 2u);
  EXPECT_EQ(mics[0].id, "");
  EXPECT_TRUE(std::any_of(mics.begin(), mics.end(), [](const MicInput& m) { return m.id == "usbmic"; }));
  EXPECT_FALSE(std::any_of(mics.begin(), mics.end(), [](const MicInput& m) {
    return m.id.find(".monitor") != std::string::npos || m.id == "brevanta_echo_source";
  }));

  auto audio = make();
  ASSERT_EQ(start(*audio), true) << audio->failure();
  EXPECT_TRUE(audio->engineState().voiceProcessing);
  // Chosen while running: the engine is rebuilt for output only, with the microphone on its own.
  audio->selectMic("usbmic");
  ASSERT_TRUE(log.waitFor("microphone switch done", 1, main, 10s));
  auto state = audio->engineState();
  EXPECT_TRUE(state.separateMic);
  EXPECT_FALSE(state.voiceProcessing);
  EXPECT_EQ(state.input, "usbmic");
  EXPECT_TRUE(echoCancelModules().empty());
  EXPECT_EQ(log.count("capturing from USBmic (running 1)"), 1u);
  ASSERT_TRUE(waitForMic(*audio, 50));

  // Unplugged: the engine goes back to the system's input, with voice processing.
  ASSERT_TRUE(pulse.pactl({"unload-module", module}));
  ASSERT_TRUE(runUntil(
      [&] {
        state = audio->engineState();
        return !state.separateMic && state.streamsRunning;
      },
      10s));
  EXPECT_TRUE(state.voiceProcessing);
  EXPECT_EQ(state.sourceMaster, "room.monitor");
  EXPECT_GE(log.count("chosen microphone is not connected, using the system's"), 1u);
  EXPECT_TRUE(waitForMic(*audio, 50));
  EXPECT_TRUE(audio->running());
}

TEST_F(EngineFixture, ANewDefaultOutputIsFollowed) {
  ASSERT_TRUE(pulse.pactl({"load-module", "module-null-sink", "sink_name=spk2", "format=float32le", "rate=48000",
                           "channels=2"}));
  auto audio = make();
  ASSERT_EQ(start(*audio), true) << audio->failure();
  ASSERT_EQ(audio->engineState().sinkMaster, "spk");
  ASSERT_TRUE(pulse.pactl({"set-default-sink", "spk2"}));
  GuestAudio::EngineState state;
  ASSERT_TRUE(runUntil(
      [&] {
        state = audio->engineState();
        return state.sinkMaster == "spk2" && state.streamsRunning;
      },
      10s));
  EXPECT_EQ(state.output, "brevanta_echo_sink");
  EXPECT_EQ(echoCancelModules().size(), 1u);
  EXPECT_GE(log.count("audio configuration changed, restarting"), 1u);
  EXPECT_TRUE(waitForMic(*audio, 50));

  // Without voice processing the return mix plays straight into the new default.
  settings->setBoolean("noVoiceProcessing", true);
  audio->stop();
  ASSERT_EQ(start(*audio), true) << audio->failure();
  ASSERT_TRUE(pulse.pactl({"set-default-sink", "spk"}));
  ASSERT_TRUE(runUntil(
      [&] {
        state = audio->engineState();
        return state.output == "spk" && state.streamsRunning;
      },
      10s));
  ASSERT_TRUE(pulse.pactl({"set-default-sink", "spk2"}));
  EXPECT_TRUE(runUntil(
      [&] {
        state = audio->engineState();
        return state.output == "spk2" && state.streamsRunning;
      },
      10s));
}

}  // namespace
}  // namespace brevanta
