// The system-audio tap and access against a private PulseAudio server.
#include "audio/audio_process_tap.h"

#include <gtest/gtest.h>

#include <cmath>

#include "audio/audio_log.h"
#include "audio/system_audio_access.h"
#include "tests/fixtures/pulse_server.h"
#include "tests/fixtures/sound_kit.h"
#include "tests/fixtures/tone_meter.h"

namespace brevanta {
namespace {

using namespace std::chrono_literals;
using testing::StereoCollector;
using testing::TonePlayer;

class TapTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(pulse_.start(&error)) << error;
    pulse_.exportToEnvironment();
    ASSERT_TRUE(pulse_.pactl({"set-default-sink", "spk"}));
  }

  std::unique_ptr<AudioProcessTap> tap(StereoCollector& sink, AudioProcessTap::Options options = {}) {
    std::string error;
    auto t = AudioProcessTap::make([&sink](const float* x, int64_t n, double rate) { sink.add(x, n, rate); },
                                   options, &error);
    EXPECT_TRUE(t) << error;
    return t;
  }

  // Places where the tone jumps: a clean tone's second difference never exceeds
  // amplitude * (2 pi f / rate)^2; a seam where resampling restarts shows as a step far above it at
  // every buffer (100 a second), while a rare dropout of the test's own tone player on a loaded machine
  // shows as one or two.
  static int jumps(const std::vector<float>& x, double amplitude, double hz) {
    const double limit = 2.0 * amplitude * std::pow(2 * M_PI * hz / 48000.0, 2);
    int count = 0;
    size_t lastAt = 0;
    for (size_t i = 1; i + 1 < x.size(); ++i) {
      if (std::fabs(double(x[i + 1]) - 2 * x[i] + x[i - 1]) > limit) {
        if (count == 0 || i > lastAt + 48) ++count;
        lastAt = i;
      }
    }
    return count;
  }

  testing::PulseServer pulse_;
};

TEST_F(TapTest, HearsWhatPlaysOnTheDefaultSinkAtItsFrequencyAndLevel) {
  StereoCollector heard;
  auto t = tap(heard);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->monitor(), "spk.monitor");
  EXPECT_EQ(t->streamRate(), 48000u);
  std::string error;
  auto tone = TonePlayer::start("spk", 750.0, 0.25f, &error);
  ASSERT_TRUE(tone) << error;
  ASSERT_TRUE(heard.waitForFrames(72000, 5s));
  const auto reading = testing::measureTone(heard.last(24000));
  EXPECT_NEAR(reading.hz, 750.0, 0.5);
  EXPECT_NEAR(reading.rms, 0.25 / std::sqrt(2.0), 0.005);
  EXPECT_EQ(heard.rate(), 48000.0);
  EXPECT_EQ(heard.firstThread(), std::string("brevanta.guest.echo.reference").substr(0, 15));
  EXPECT_TRUE(t->alive());
}

TEST_F(TapTest, FollowsTheDefaultSink) {
  StereoCollector heard;
  auto t = tap(heard);
  ASSERT_TRUE(t);
  auto onRoom = TonePlayer::start("room", 500.0, 0.2f);
  ASSERT_TRUE(onRoom);
  ASSERT_TRUE(heard.waitForFrames(24000, 5s));
  EXPECT_LT(testing::measureTone(heard.last(9600)).rms, 1e-4);  // the room sink is not the default yet

  ASSERT_TRUE(pulse_.pactl({"set-default-sink", "room"}));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (t->monitor() != "room.monitor" && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(t->monitor(), "room.monitor");
  heard.clear();
  ASSERT_TRUE(heard.waitForFrames(48000, 5s));
  const auto reading = testing::measureTone(heard.last(24000));
  EXPECT_NEAR(reading.hz, 500.0, 0.5);
  EXPECT_NEAR(reading.rms, 0.2 / std::sqrt(2.0), 0.005);  // room is mono: the same tone on both sides
}

TEST_F(TapTest, ADeviceAtAnotherRateIsConvertedWithoutSeamsOrDrift) {
  std::string out;
  ASSERT_TRUE(pulse_.pactl({"load-module", "module-null-sink", "sink_name=cd", "rate=44100", "format=float32le",
                            "channels=2"}, &out)) << out;
  ASSERT_TRUE(pulse_.pactl({"set-default-sink", "cd"}));
  StereoCollector heard;
  AudioProcessTap::Options options;
  options.deviceRate = true;  // as a server that hands out the device's own rate
  auto t = tap(heard, options);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->streamRate(), 44100u);
  auto tone = TonePlayer::start("cd", 1000.0, 0.25f);
  ASSERT_TRUE(tone);
  ASSERT_TRUE(heard.waitForFrames(96000, 6s));
  EXPECT_EQ(heard.rate(), 48000.0);
  const auto last = heard.last(48000);
  const auto reading = testing::measureTone(last);
  EXPECT_NEAR(reading.hz, 1000.0, 0.3);
  EXPECT_NEAR(reading.rms, 0.25 / std::sqrt(2.0), 0.01);
  EXPECT_LE(jumps(last, 0.25, 1000.0), 3);
}

TEST_F(TapTest, AccessIsGrantedWhileTheServerAnswersAndUnknownWithoutIt) {
  EXPECT_EQ(SystemAudioAccess::status(), SystemAudioAccess::Status::granted);
  EXPECT_EQ(SystemAudioAccess::logNumber(SystemAudioAccess::status()), 1);
  std::vector<std::string> lines;
  setAudioLogObserver([&](const std::string& line) { lines.push_back(line); });
  SystemAudioAccess::requestAccess();  // never prompts: the settings link only logs
  setAudioLogObserver(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("no system sound settings to open"), std::string::npos);
  pulse_.kill();
  EXPECT_EQ(SystemAudioAccess::status(), SystemAudioAccess::Status::unknown);
  EXPECT_EQ(SystemAudioAccess::logNumber(SystemAudioAccess::Status::unknown), -2);
  StereoCollector heard;
  std::string error;
  EXPECT_FALSE(AudioProcessTap::make([](const float*, int64_t, double) {}, AudioProcessTap::Options{}, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace brevanta
