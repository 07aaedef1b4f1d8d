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

}  // namespace
}  // namespace brevanta
