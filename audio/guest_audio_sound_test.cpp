// The audio engine against a private PulseAudio server: voice processing through the server's echo
// canceller, recovery from stalls, device removal and default changes.
#include "audio/guest_audio.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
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

// A computer on which voice processing keeps the engine from starting: three attempts with it, 0.4 s apart,
// then one without it, which runs.
TEST_F(EngineFixture, VoiceProcessingThatKeepsTheEngineFromStartingIsTriedThreeTimesThenDropped) {
  std::mutex m;
  std::vector<std::pair<bool, std::chrono::steady_clock::time_point>> attempts;
  GuestAudio::Options o;
  o.refuseStart = [&](bool voiceProcessing) {
    std::lock_guard<std::mutex> l(m);
    attempts.emplace_back(voiceProcessing, std::chrono::steady_clock::now());
    return voiceProcessing ? std::string("refused with voice processing") : std::string();
  };
  auto audio = make(o);
  ASSERT_EQ(start(*audio), true) << audio->failure();
  {
    std::lock_guard<std::mutex> l(m);
    ASSERT_EQ(attempts.size(), 4u);
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(attempts[i].first) << i;
    EXPECT_FALSE(attempts[3].first);
    for (size_t i = 1; i < 3; ++i) EXPECT_GE(attempts[i].second - attempts[i - 1].second, 400ms) << i;
  }
  std::vector<std::string> ladder;
  for (const auto& line : log.lines()) {
    if (line.find("trying echo cancellation again") != std::string::npos ||
        line.find("retrying without echo cancellation") != std::string::npos) {
      ladder.push_back(line);
    }
  }
  EXPECT_EQ(ladder, (std::vector<std::string>{"Brevanta Guest: trying echo cancellation again (1)",
                                               "Brevanta Guest: trying echo cancellation again (2)",
                                               "Brevanta Guest: retrying without echo cancellation"}));
  EXPECT_EQ(log.count("audio engine failed: refused with voice processing"), 3u);
  // The last failure stays although the start went on to succeed.
  EXPECT_EQ(audio->failure(), "engine start: refused with voice processing");
  const auto state = audio->engineState();
  EXPECT_FALSE(state.voiceProcessing);
  EXPECT_EQ(state.input, "room.monitor");
  EXPECT_TRUE(echoCancelModules().empty());
  EXPECT_TRUE(waitForMic(*audio, 50));
}

// A microphone that stays silent is restarted every two ticks; the third restart in a row drops voice
// processing. (The server may hand a restarted stream one stray buffer, which counts the restarts from 1
// again, as any buffer does.)
TEST_F(EngineFixture, TheThirdRecoveryInARowRunsWithoutVoiceProcessing) {
  GuestAudio::Options o;
  o.watchdogInterval = 300ms;
  // The room is silent: on a clock that stands still the channel scan never closes a window, so its own
  // restart without voice processing for a silent microphone stays out of the way.
  o.clock = &clock;
  auto audio = make(o);
  ASSERT_EQ(start(*audio), true) << audio->failure();
  ASSERT_TRUE(audio->engineState().voiceProcessing);
  ASSERT_TRUE(waitForMic(*audio, 20));
  // The voice-processing source falls silent for good.
  std::string out;
  ASSERT_TRUE(pulse.pactl({"suspend-source", "brevanta_echo_source", "1"}, &out)) << out;
  ASSERT_TRUE(log.waitFor("still nothing, restarting without the system's echo cancellation", 1, main, 15s));
  audio->controlQueue().sync([] {});
  std::vector<std::string> steps;
  for (const auto& line : log.lines()) {
    if (line.find("audio engine running") != std::string::npos) {
      steps.push_back(line.find("voice processing 1") != std::string::npos ? "run vp" : "run");
    } else if (line.find("microphone delivered nothing") != std::string::npos) {
      steps.push_back("recovery " + line.substr(line.rfind(' ') + 1));
    } else if (line.find("still nothing") != std::string::npos) {
      steps.push_back("vp off");
    }
  }
  // Every restart runs with voice processing until a third one in a row, which runs without it.
  const auto off = std::find(steps.begin(), steps.end(), "vp off");
  ASSERT_NE(off, steps.end());
  ASSERT_GE(off - steps.begin(), 6);
  EXPECT_EQ(*(off - 1), "recovery 3");
  ASSERT_NE(off + 1, steps.end());
  EXPECT_EQ(*(off + 1), "run");
  for (auto it = steps.begin(); it != off; ++it) {
    EXPECT_NE(*it, "run") << "a restart without voice processing before the third recovery";
    if (*it == "recovery 1" || *it == "recovery 2") {
      EXPECT_EQ(*(it + 1), "run vp");
    }
  }
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "vp off"), 1);
  EXPECT_FALSE(audio->engineState().voiceProcessing);
  EXPECT_TRUE(echoCancelModules().empty());
  // The system's own input still delivers: the microphone flows without voice processing.
  EXPECT_TRUE(waitForMic(*audio, 50));
  EXPECT_FALSE(audio->engineState().voiceProcessing);
}

// Default outputs that keep changing, one every 2 s: four restarts in any 10 s, then the engine is left as
// it is.
TEST_F(EngineFixture, AtMostFourRestartsForConfigurationChangesInTenSeconds) {
  ASSERT_TRUE(pulse.pactl({"load-module", "module-null-sink", "sink_name=spk2", "format=float32le", "rate=48000",
                           "channels=2"}));
  settings->setBoolean("noVoiceProcessing", true);
  GuestAudio::Options o;
  o.clock = &clock;
  auto audio = make(o);
  ASSERT_EQ(start(*audio), true) << audio->failure();
  const auto seen = [&] {
    return log.count("audio configuration changed, restarting") + log.count("audio configuration keeps changing");
  };
  bool onSpk2 = false;
  const auto change = [&](size_t n) {
    onSpk2 = !onSpk2;
    ASSERT_TRUE(pulse.pactl({"set-default-sink", onSpk2 ? "spk2" : "spk"}));
    ASSERT_TRUE(runUntil([&] { return seen() >= n; }, 5s)) << "change " << n << " unseen";
    audio->controlQueue().sync([] {});
  };
  for (size_t n = 1; n <= 5; ++n) {
    change(n);
    clock.advanceSeconds(2.0);
  }
  EXPECT_EQ(log.count("audio configuration changed, restarting"), 4u);
  EXPECT_EQ(log.count("Brevanta Guest: audio configuration keeps changing, leaving it"), 1u);
  // The refused change counts too: with the first two over 10 s old, the next change restarts again.
  clock.advanceSeconds(2.5);
  change(6);
  EXPECT_EQ(log.count("audio configuration changed, restarting"), 5u);
  EXPECT_TRUE(waitForMic(*audio, 20));
}

}  // namespace
}  // namespace brevanta
