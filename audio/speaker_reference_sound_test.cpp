// The speaker reference and the return playback against a private PulseAudio server.
#include "audio/speaker_reference.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <thread>

#include "audio/audio_log.h"
#include "audio/echo_canceller.h"
#include "audio/return_playback.h"
#include "tests/fixtures/pulse_server.h"
#include "tests/fixtures/sound_kit.h"
#include "tests/fixtures/tone_meter.h"

namespace brevanta {
namespace {

using namespace std::chrono_literals;

std::string threadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Every audio-log line with the thread that wrote it.
class LogLines {
public:
  LogLines() {
    setAudioLogObserver([this](const std::string& line) {
      std::lock_guard<std::mutex> l(m_);
      lines_.push_back({line, threadName()});
    });
  }
  ~LogLines() { setAudioLogObserver(nullptr); }
  // Lines containing `text`, with their threads.
  std::vector<std::pair<std::string, std::string>> with(const std::string& text) {
    std::lock_guard<std::mutex> l(m_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : lines_) {
      if (e.first.find(text) != std::string::npos) out.push_back(e);
    }
    return out;
  }

private:
  std::mutex m_;
  std::vector<std::pair<std::string, std::string>> lines_;
};

class ReferenceTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(pulse_.start(&error)) << error;
    pulse_.exportToEnvironment();
  }
  testing::PulseServer pulse_;
};

TEST_F(ReferenceTest, ADeafTapHandsTheReferenceToTheAppsPlaybackAndTakesItBackWhenItHears) {
  // The default output is "room", where nothing plays: its monitor hears nothing of the app's sound.
  ASSERT_TRUE(pulse_.pactl({"set-default-sink", "room"}));
  LogLines log;
  MainQueue main;
  FakeClock clock;
  EchoCanceller echo(48);
  SpeakerReference::Options options;
  options.main = &main;
  options.clock = &clock;
  options.simulateSilentTap = false;
  auto ref = SpeakerReference::make(echo, options);

  ref->configure(true, true);
  ASSERT_TRUE(main.runUntil([&] { return ref->hasTap(); }, 5s));
  EXPECT_FALSE(ref->appIsReference());
  EXPECT_EQ(log.with("speaker echo on, reference = everything the computer plays").size(), 1u);

  // While the app plays nothing the hearing check has nothing to compare with and changes nothing.
  main.runUntil([] { return false; }, 3500ms);
  EXPECT_FALSE(ref->tapDeaf());

  // The app plays the host's return mix (a tone) on the render thread's pace.
  std::atomic<bool> feeding{true};
  std::thread render;
  struct Join {
    std::atomic<bool>& flag;
    std::thread& t;
    ~Join() {
      flag = false;
      if (t.joinable()) t.join();
    }
  } join{feeding, render};
  render = std::thread([&] {
    pthread_setname_np(pthread_self(), "test.render");
    std::vector<float> l(480), r(480);
    double phase = 0.0;
    auto next = std::chrono::steady_clock::now();
    while (feeding) {
      for (int i = 0; i < 480; ++i) {
        l[i] = r[i] = 0.2f * static_cast<float>(std::sin(phase));
        phase += 2 * M_PI * 440.0 / 48000.0;
      }
      ref->feedAppPlayback(l.data(), r.data(), 480);
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  });

  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(main.runUntil([&] { return ref->tapDeaf(); }, 8s));
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, 1900ms);  // three deaf votes, one a second (the first may come just after the sound starts)
  EXPECT_LE(took, 6000ms);
  EXPECT_TRUE(ref->appIsReference());
  EXPECT_EQ(log.with("the system tap hears nothing (sound capture not allowed?), the host's return mix is the "
                     "reference").size(), 1u);

  // While the app is the reference its echo report is due every 20 s; the render thread only marks it and
  // the next hearing check writes it on the main queue. The tap's own report shares those 20 s, so the
  // tap is held quiet (its sink suspended) while the clock jumps.
  ASSERT_TRUE(pulse_.pactl({"suspend-sink", "room", "1"}));
  std::this_thread::sleep_for(200ms);
  clock.advanceSeconds(21.0);
  ASSERT_TRUE(main.runUntil([&] { return !log.with("speaker echo (host return fallback)").empty(); }, 3s));
  ASSERT_TRUE(pulse_.pactl({"suspend-sink", "room", "0"}));
  for (const auto& [line, thread] : log.with("speaker echo (host return fallback)")) EXPECT_NE(thread, "test.render");

  // The same sound now plays on the default output too: the tap hears it again after two votes.
  auto tone = testing::TonePlayer::start("room", 440.0, 0.2f);
  ASSERT_TRUE(tone);
  EXPECT_TRUE(main.runUntil([&] { return !ref->tapDeaf(); }, 6s));
  EXPECT_FALSE(ref->appIsReference());
  EXPECT_EQ(log.with("the system tap hears the computer again, it is the reference").size(), 1u);

  feeding = false;
  render.join();
  ref->stop();
  main.runUntil([&] { return !ref->started(); }, 2s);
  EXPECT_FALSE(ref->hasTap());
  EXPECT_TRUE(ref->appIsReference());
}

// The reference is made on the interface's thread: making it must not wait on the sound server, whose
// first question (the system-audio access) is asked on the reference's own queue.
TEST_F(ReferenceTest, MakingItAsksTheSoundServerNothingItsQueueAsksLater) {
  const auto clients = [this] {
    std::string out;
    EXPECT_TRUE(pulse_.pactl({"list", "short", "clients"}, &out));
    return std::count(out.begin(), out.end(), '\n');
  };
  MainQueue main;
  EchoCanceller echo(48);
  SpeakerReference::Options options;
  options.main = &main;
  options.simulateSilentTap = false;
  const auto before = clients();
  auto ref = SpeakerReference::make(echo, options);
  EXPECT_EQ(clients(), before);
  ref->configure(true, true);
  EXPECT_TRUE(main.runUntil([&] { return clients() > before; }, 5s));
}

TEST_F(ReferenceTest, ANetworkOutputOrNoServerMeansTheReturnMixIsTheReference) {
  LogLines log;
  MainQueue main;
  EchoCanceller echo(48);
  SpeakerReference::Options options;
  options.main = &main;
  options.simulateSilentTap = false;
  options.tap.timeout = 1s;
  auto ref = SpeakerReference::make(echo, options);
  ref->configure(true, true);
  ASSERT_TRUE(main.runUntil([&] { return ref->hasTap(); }, 5s));

  // A sink that plays on another machine (here a tunnel back into the same server) is no open speaker:
  // the default-output change alone, through the device watch and the delayed evaluation, drops the tap.
  std::string out;
  ASSERT_TRUE(pulse_.pactl({"load-module", "module-tunnel-sink", "server=" + pulse_.serverAddress(), "sink=spk",
                            "sink_name=remote"}, &out)) << out;
  ASSERT_TRUE(pulse_.pactl({"set-default-sink", "remote"}));
  ASSERT_TRUE(main.runUntil([&] { return !ref->hasTap(); }, 5s));
  EXPECT_TRUE(ref->appIsReference());
  EXPECT_FALSE(log.with("speaker echo on (open speaker 0), reference = the host's return mix").empty());

  // Back on the speakers: a tap again.
  ASSERT_TRUE(pulse_.pactl({"set-default-sink", "spk"}));
  ASSERT_TRUE(main.runUntil([&] { return ref->hasTap(); }, 5s));
  EXPECT_FALSE(ref->appIsReference());

  // The server goes away: the next evaluation finds no default output at all.
  pulse_.kill();
  ref->configure(true, false);
  ASSERT_TRUE(main.runUntil([&] { return !ref->hasTap(); }, 5s));
  EXPECT_TRUE(ref->appIsReference());
  EXPECT_FALSE(log.with("speaker echo off (open speaker 0), reference = the host's return mix").empty());

  ref->configure(false, true);  // echo control not allowed: everything is released
  ASSERT_TRUE(main.runUntil([&] { return !ref->started(); }, 2s));
}

// A tap that could not be made is not tried again for 30 s, however often the default output changes.
TEST_F(ReferenceTest, AFailedTapIsNotTriedAgainForThirtySeconds) {
  std::string out;
  ASSERT_TRUE(pulse_.pactl({"load-module", "module-null-sink", "sink_name=spk2"}));
  ASSERT_TRUE(pulse_.pactl({"load-module", "module-tunnel-sink", "server=" + pulse_.serverAddress(), "sink=spk",
                            "sink_name=remote"}, &out)) << out;
  ASSERT_TRUE(pulse_.pactl({"set-default-sink", "remote"}));
  LogLines log;
  MainQueue main;
  FakeClock clock;
  EchoCanceller echo(48);
  SpeakerReference::Options options;
  options.main = &main;
  options.clock = &clock;
  options.simulateSilentTap = false;
  options.tap.timeout = 1s;
  auto ref = SpeakerReference::make(echo, options);
  const std::string noTap = "speaker echo on (open speaker 1), reference = the host's return mix";
  const auto evaluatedWithoutTap = [&](size_t n) {
    return main.runUntil([&] { return log.with(noTap).size() >= n; }, 5s);
  };

  // Configured on a network output: no tap is wanted, and the device watch is in place.
  ref->configure(true, true);
  ASSERT_TRUE(main.runUntil([&] { return !log.with("(open speaker 0)").empty(); }, 5s));
  // The speakers become the default while no new connection reaches the server for a tap: its socket is moved
  // aside (connections made before keep working) until the reference has looked again.
  ASSERT_TRUE(pulse_.pactl({"set-default-sink", "spk"}));
  const std::filesystem::path socket = pulse_.serverAddress().substr(std::string("unix:").size());
  const std::filesystem::path aside = socket.string() + ".aside";
  std::filesystem::rename(socket, aside);
  const bool failed = evaluatedWithoutTap(1);
  std::filesystem::rename(aside, socket);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(ref->hasTap());

  // 29 s later a tap could be made, but the wait is not over.
  clock.advanceSeconds(29.0);
  ASSERT_TRUE(pulse_.pactl({"set-default-sink", "spk2"}));
  ASSERT_TRUE(evaluatedWithoutTap(2));
  EXPECT_FALSE(ref->hasTap());

  // Past 30 s the next change makes one.
  clock.advanceSeconds(1.5);
  ASSERT_TRUE(pulse_.pactl({"set-default-sink", "spk"}));
  EXPECT_TRUE(main.runUntil([&] { return ref->hasTap(); }, 5s));
  EXPECT_FALSE(log.with("speaker echo on, reference = everything the computer plays").empty());
  ref->stop();
  main.runUntil([&] { return !ref->started(); }, 2s);
}

TEST(ReturnPlaybackSound, TheReturnMixComesOutOfTheSinksMonitorAtItsLevelAndFrequency) {
  testing::PulseServer pulse;
  std::string error;
  ASSERT_TRUE(pulse.start(&error)) << error;
  pulse.exportToEnvironment();

  auto playback = std::make_shared<ReturnPlayback>();
  std::atomic<int64_t> handed{0};
  std::atomic<bool> handedOnRender{true};
  playback->setPlayed([&](const float*, const float*, int64_t n) {
    handed += n;
    if (threadName() != SoundServer::threadName(SoundRole::playback)) handedOnRender = false;
  });
  auto renderServer = SoundServer::connect(SoundRole::playback, &error);
  ASSERT_TRUE(renderServer) << error;
  auto tapServer = SoundServer::connect(SoundRole::monitorTap, &error);
  ASSERT_TRUE(tapServer) << error;
  testing::StereoCollector heard;
  SoundStream::Spec spec;
  spec.device = "spk.monitor";
  auto monitor = SoundStream::record(
      tapServer, spec, [&](const float* x, int64_t n, int, uint32_t rate) { heard.add(x, n, rate); }, &error);
  ASSERT_TRUE(monitor) << error;
  auto stream = ReturnPlayback::attachPlayback(playback, renderServer, "spk", &error);
  ASSERT_TRUE(stream) << error;

  // The link's receive thread: 20 ms blocks of a 600 Hz tone. The host's clock and the sink's agree in
  // life; the fixture's null sink runs slower than the wall clock on a loaded machine, so the writer
  // follows the sink's pace (it tops the ring up to 100 ms) instead of the wall clock.
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    std::vector<float> block(2 * 960);
    double phase = 0.0;
    while (writing) {
      if (playback->state().filled < ReturnPlayback::kTarget + 1920) {
        for (int i = 0; i < 960; ++i) {
          block[2 * i] = block[2 * i + 1] = 0.3f * static_cast<float>(std::sin(phase));
          phase += 2 * M_PI * 600.0 / 48000.0;
        }
        playback->playReturnAudio(block.data(), 960);
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  heard.clear();
  EXPECT_TRUE(heard.waitForFrames(48000, 10s));
  writing = false;
  writer.join();
  const auto reading = testing::measureTone(heard.last(24000));
  EXPECT_NEAR(reading.hz, 600.0, 0.5);
  EXPECT_NEAR(reading.rms, 0.3 / std::sqrt(2.0), 0.01);
  EXPECT_GT(handed.load(), 24000);
  EXPECT_TRUE(handedOnRender.load());
  const auto s = playback->state();
  EXPECT_EQ(s.trims, 0);
  stream.reset();
}

}  // namespace
}  // namespace brevanta
