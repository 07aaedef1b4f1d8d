// The sound-server layer against a private PulseAudio server.
#include "platform/sound_server.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/sound_stream.h"
#include "tests/fixtures/pulse_server.h"
#include "tests/fixtures/tone_meter.h"

namespace brevanta {
namespace {

using namespace std::chrono_literals;

// Collects what a record stream delivers.
struct Recorder {
  // Guards the fields below: the capture callback fills them on the connection's loop thread while
  // the test thread waits and reads.
  std::mutex m;
  std::condition_variable cv;
  std::vector<float> samples;
  int64_t calls = 0;
  uint32_t rate = 0;
  int channels = 0;
  std::string thread;

  // The returned callback keeps a bare `this`, so the Recorder must outlive the stream that was
  // given it.
  SoundStream::Capture capture() {
    return [this](const float* in, int64_t frames, int ch, uint32_t r) {
      std::lock_guard<std::mutex> l(m);
      if (thread.empty()) {
        // Linux thread names hold at most 15 characters and the terminating zero, so 32 bytes are
        // enough.
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        thread = name;
      }
      // `in` is valid only during the call, so the samples are copied; `frames * ch` counts the
      // interleaved floats, 960 for 480 stereo frames.
      samples.insert(samples.end(), in, in + frames * ch);
      ++calls;
      rate = r;
      channels = ch;
      cv.notify_all();
    };
  }
  // `n` counts samples over all channels, not frames: one second at 48000 Hz is 48000 in mono and
  // 96000 in stereo. False means the time ran out first.
  bool waitFor(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, timeout, [&] { return samples.size() >= n; });
  }
};

// Records what the speaker sink "spk" plays, into `rec`; nothing (with the reason in `error`) if it cannot.
std::unique_ptr<SoundStream> recordSpeaker(std::shared_ptr<SoundServer> tap, Recorder& rec, int channels,
                                           std::string* error) {
  SoundStream::Spec spec;
  spec.device = "spk.monitor";
  spec.channels = channels;
  return SoundStream::record(std::move(tap), spec, rec.capture(), error);
}

class SoundServerTest : public ::testing::Test {
protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its server.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(pulse_.start(&error)) << error;
    pulse_.exportToEnvironment();
  }

  // ASSERT_TRUE works only in functions returning void, so a failed connection is recorded here
  // and handed on as null for the caller to check.
  std::shared_ptr<SoundServer> connect(SoundRole role) {
    std::string error;
    auto s = SoundServer::connect(role, &error);
    EXPECT_TRUE(s) << error;
    return s;
  }

  // A playback connection, and what the speaker sink "spk" plays recorded from its monitor.
  struct SpeakerLoop {
    std::shared_ptr<SoundServer> playback;
    Recorder rec;
    // Declared after `rec` so that it is destroyed first: the stream's destructor ends its
    // callbacks while the Recorder they write to still exists.
    std::unique_ptr<SoundStream> record;
  };
  // Null when either connection or the record stream fails. The tap connection has no member of
  // its own in SpeakerLoop, because the record stream keeps it alive.
  std::unique_ptr<SpeakerLoop> hearSpeaker(int channels) {
    auto loop = std::make_unique<SpeakerLoop>();
    loop->playback = connect(SoundRole::playback);
    auto tap = connect(SoundRole::monitorTap);
    if (!loop->playback || !tap) return nullptr;
    std::string error;
    loop->record = recordSpeaker(std::move(tap), loop->rec, channels, &error);
    EXPECT_TRUE(loop->record) << error;
    // The explicit move is needed: an operand of `?:` is not moved implicitly, and a unique_ptr
    // cannot be copied.
    return loop->record ? std::move(loop) : nullptr;
  }

  testing::PulseServer pulse_;
};

TEST_F(SoundServerTest, ListsDefaultsLoadsModulesAndLeavesOurEchoCancelSourceOut) {
  auto control = connect(SoundRole::control);
  ASSERT_TRUE(control);
  auto info = control->serverInfo();
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->serverName.empty());

  auto sinks = control->sinks();
  ASSERT_TRUE(sinks);
  // These are the fixture's own two sinks, "spk" and "room"; the counts further down build on
  // them.
  ASSERT_EQ(sinks->size(), 2u);
  auto spk = control->sink("spk");
  ASSERT_TRUE(spk);
  EXPECT_EQ(spk->monitorSource, "spk.monitor");
  EXPECT_EQ(spk->rate, 48000u);
  EXPECT_FALSE(control->sink("no-such-sink"));

  std::string error;
  auto echoSource = control->loadModule("module-null-source", std::string("source_name=") + kEchoCancelSourceName, &error);
  ASSERT_TRUE(echoSource) << error;
  auto mic = control->loadModule("module-null-source", "source_name=usbmic", &error);
  ASSERT_TRUE(mic) << error;
  auto sources = control->sources();
  ASSERT_TRUE(sources);
  EXPECT_EQ(sources->size(), 4u);  // two monitors, ours, the microphone
  // Of the four sources the two monitors and the echo-cancel source must be dropped, which leaves
  // the one microphone.
  const auto mics = microphoneSources(*sources);
  ASSERT_EQ(mics.size(), 1u);
  EXPECT_EQ(mics[0].name, "usbmic");

  EXPECT_FALSE(control->loadModule("module-does-not-exist", "", &error));
  EXPECT_FALSE(error.empty());

  auto modules = control->modules();
  ASSERT_TRUE(modules);
  bool listed = false;
  // Index and name must match in the same entry, so another null source in the list does not count
  // as ours.
  for (const auto& m : *modules) listed |= m.index == *echoSource && m.name == "module-null-source";
  EXPECT_TRUE(listed);
  EXPECT_TRUE(control->unloadModule(*echoSource));
  // The index is gone after the first unload, so a second one has to report failure.
  EXPECT_FALSE(control->unloadModule(*echoSource));
  EXPECT_FALSE(control->source(kEchoCancelSourceName));

  ASSERT_TRUE(control->setDefaultSink("room"));
  EXPECT_EQ(control->serverInfo()->defaultSink, "room");
  // "@DEFAULT_SINK@" is PulseAudio's own alias for the current default sink, so this lookup also
  // shows that the change took effect at the server.
  EXPECT_EQ(control->sink("@DEFAULT_SINK@")->name, "room");
  ASSERT_TRUE(control->setDefaultSource("usbmic"));
  EXPECT_EQ(control->serverInfo()->defaultSource, "usbmic");
  EXPECT_FALSE(control->setDefaultSink("no-such-sink"));
}

TEST_F(SoundServerTest, ReportsDefaultAndDeviceChanges) {
  auto control = connect(SoundRole::control);
  ASSERT_TRUE(control);
  std::mutex m;
  std::condition_variable cv;
  std::vector<SoundChange> seen;
  ASSERT_TRUE(control->watch([&](const std::vector<SoundChange>& changes, const SoundSnapshot&) {
    std::lock_guard<std::mutex> l(m);
    seen.insert(seen.end(), changes.begin(), changes.end());
    cv.notify_all();
  }));
  // Searches all that was seen so far, so a change that arrived before the wait began still
  // counts. The order of the changes is not checked.
  auto waitFor = [&](SoundChange want) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, 5s, [&] { return std::find(seen.begin(), seen.end(), want) != seen.end(); });
  };
  using K = SoundChange::Kind;
  // pactl from outside, as another program (a desktop's sound settings) would do it.
  ASSERT_TRUE(pulse_.pactl({"set-default-sink", "room"}));
  EXPECT_TRUE(waitFor({K::defaultSink, "room"}));
  std::string out;
  ASSERT_TRUE(pulse_.pactl({"load-module", "module-null-sink", "sink_name=usb"}, &out)) << out;
  EXPECT_TRUE(waitFor({K::sinkAdded, "usb"}));
  EXPECT_TRUE(waitFor({K::sourceAdded, "usb.monitor"}));
  // pactl prints the index of the new module and a newline; only the part before the newline can
  // be passed back as the module to unload.
  ASSERT_TRUE(pulse_.pactl({"unload-module", out.substr(0, out.find('\n'))}));
  EXPECT_TRUE(waitFor({K::sinkRemoved, "usb"}));
}

TEST_F(SoundServerTest, PlaybackRendersTenMillisecondBlocksOnTheRenderThreadAndTheMonitorHearsThem) {
  auto loop = hearSpeaker(2);
  ASSERT_TRUE(loop);
  auto& rec = loop->rec;
  EXPECT_EQ(loop->record->rate(), 48000u);

  // Written on the playback connection's loop thread and read by the test thread while the stream
  // still runs, hence atomics.
  std::atomic<int64_t> blocks{0}, odd{0};
  std::atomic<bool> onRenderThread{true};
  double phase = 0.0;
  SoundStream::Spec playSpec;
  playSpec.device = "spk";
  std::string error;
  auto play = SoundStream::playback(
      loop->playback, playSpec,
      [&](float* out, int64_t frames, int channels) {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        // The kernel cuts thread names to 15 characters, so the name read back is compared as a
        // prefix: `rfind(name, 0)` gives 0 only when the full name starts with it.
        if (std::string(SoundServer::threadName(SoundRole::playback)).rfind(name, 0) != 0) onRenderThread = false;
        if (frames != 480) ++odd;
        for (int64_t i = 0; i < frames; ++i) {
          const float v = 0.25f * static_cast<float>(std::sin(phase));
          // `phase` lives outside the callback, so the sine runs on across block borders; a
          // restart in each block would break the 1000 Hz measurement. One period is 48 frames.
          phase += 2.0 * M_PI * 1000.0 / 48000.0;
          for (int c = 0; c < channels; ++c) out[i * channels + c] = v;
        }
        ++blocks;
      },
      &error);
  ASSERT_TRUE(play) << error;
  EXPECT_EQ(play->blockFrames(), 480);
  // 144000 stereo samples are 72000 frames, or 1.5 seconds, so the last second measured below
  // leaves out the first half second.
  ASSERT_TRUE(rec.waitFor(3 * 48000, 5s));

  // Declared after `play` and `loop`, so it is released before their streams are destroyed.
  // Otherwise a capture callback waiting for `rec.m` would keep the loop lock that the record
  // stream's destructor waits for.
  std::lock_guard<std::mutex> l(rec.m);
  EXPECT_EQ(rec.channels, 2);
  EXPECT_EQ(rec.thread, std::string(SoundServer::threadName(SoundRole::monitorTap)).substr(0, 15));
  // The last second: the tone, at its level (0.25 peak is 0.177 RMS).
  const auto left = testing::channelOf(std::span(rec.samples).last(48000 * 2), 2, 0);
  const auto tone = testing::measureTone(left);
  EXPECT_NEAR(tone.hz, 1000.0, 1.0);
  EXPECT_NEAR(tone.rms, 0.25 / std::sqrt(2.0), 0.01);
  // 1.5 seconds are 150 blocks of 480 frames, and rendering runs ahead of what the monitor has
  // delivered.
  EXPECT_GT(blocks.load(), 150);
  EXPECT_EQ(odd.load(), 0);
  EXPECT_TRUE(onRenderThread.load());
}

// A render thread held up past the server's buffer: with `framesKeepPlaces` every frame played after the
// underrun is still at its place on the server's clock (the late ones are skipped), so what was rendered
// stays in step with what records meanwhile; without it, everything after the underrun plays later.
TEST_F(SoundServerTest, APlaybackStreamsFramesKeepTheirPlacesAcrossAnUnderrun) {
  for (const bool keepPlaces : {true, false}) {
    SCOPED_TRACE(keepPlaces);
    // Mono, so an index into `rec.samples` is also a frame position.
    auto loop = hearSpeaker(1);
    ASSERT_TRUE(loop);
    auto& rec = loop->rec;

    // Each frame carries its number (exact in a float up to 2^24), from 1 on.
    std::atomic<int64_t> rendered{0};
    SoundStream::Spec playSpec;
    playSpec.device = "spk";
    playSpec.channels = 1;
    playSpec.framesKeepPlaces = keepPlaces;
    std::string error;
    auto play = SoundStream::playback(
        loop->playback, playSpec,
        [&](float* out, int64_t frames, int) {
          // Blocks are 480 frames, so the count hits 24000 exactly, after 50 of them. It grows
          // with each call, so the hold-up happens once.
          const int64_t at = rendered.load();
          // Half a second in, once: the render thread is held up for 100 ms.
          if (at == 24000) std::this_thread::sleep_for(100ms);
          for (int64_t i = 0; i < frames; ++i) out[i] = static_cast<float>(at + i + 1) / 16777216.0f;
          rendered += frames;
        },
        &error);
    ASSERT_TRUE(play) << error;
    ASSERT_TRUE(rec.waitFor(static_cast<size_t>(1.5 * 48000), 5s));
    play.reset();
    // Both streams are closed before `rec.m` is taken: the samples are final from here on, and no
    // capture callback can be stuck on the mutex while a destructor waits for the loop.
    loop->record.reset();

    // Where each frame was heard against the frame number it carries: one place before the underrun, and
    // the same after it.
    std::lock_guard<std::mutex> l(rec.m);
    std::optional<int64_t> before, after;
    int64_t heardAround = 0;  // of the 200 ms of frames rendered from the hold-up on
    for (size_t j = 0; j < rec.samples.size(); ++j) {
      const auto number = static_cast<int64_t>(std::lround(static_cast<double>(rec.samples[j]) * 16777216.0));
      // Silence decodes to 0, which is why the frame numbers start at 1.
      if (number <= 0) continue;
      if (number > 24000 && number <= 24000 + 9600) ++heardAround;
      // If frame 1 is heard at index 5000 the offset is 4999, and frame 20000 must then be at
      // 24999. A larger offset means that the frame played later.
      const int64_t offset = static_cast<int64_t>(j) - number;
      if (number < 24000) {
        if (!before) before = offset;
        EXPECT_EQ(offset, *before) << "frame " << number;
      } else if (number > 24000 + 9600) {
        // Frames 24000 to 33600 are left out of the comparison, as the underrun falls among them;
        // the first frame beyond them sets the new offset.
        if (!after) after = offset;
      }
    }
    ASSERT_TRUE(before && after);
    std::printf("[ measured ] keep places %d: %lld frames later after the underrun, %lld of 9600 heard\n", keepPlaces,
                static_cast<long long>(*after - *before), static_cast<long long>(heardAround));
    if (keepPlaces) {
      EXPECT_EQ(*after, *before);
      // Fewer than 7200 of the 9600 frames may be heard, so more than 50 ms of sound has to be
      // missing.
      EXPECT_LT(heardAround, 9600 - 2400);  // the underrun's late frames were skipped
    } else {
      // The stream waited and played on 100 ms later, less what was buffered.
      EXPECT_GT(*after - *before, 2400);
    }
  }
}

// Two fragments at the server ask the sink for the least latency it can do, and it and its monitor wake
// every half millisecond; a larger buffer lets them work in blocks.
TEST_F(SoundServerTest, APlaybackStreamsBufferSetsTheBlocksItsSinkWorksIn) {
  // 0 asks for two fragments, 20 ms; 40 ms exceeds that by 20 ms, of which the sink is asked to
  // take half, 10 ms, as its latency.
  for (const int bufferMs : {0, 40}) {
    SCOPED_TRACE(bufferMs);
    auto loop = hearSpeaker(1);
    ASSERT_TRUE(loop);
    auto& rec = loop->rec;
    SoundStream::Spec playSpec;
    playSpec.device = "spk";
    playSpec.bufferMs = bufferMs;
    std::string error;
    auto play = SoundStream::playback(
        loop->playback, playSpec,
        [](float* out, int64_t frames, int channels) { std::fill(out, out + frames * channels, 0.1f); }, &error);
    ASSERT_TRUE(play) << error;
    ASSERT_TRUE(rec.waitFor(48000, 5s));
    std::lock_guard<std::mutex> l(rec.m);
    // The recording is mono, so samples per call are frames per call.
    const double framesPerCall = static_cast<double>(rec.samples.size()) / static_cast<double>(rec.calls);
    std::printf("[ measured ] buffer %d ms: the monitor delivers %.0f frames a call\n", bufferMs, framesPerCall);
    if (bufferMs == 0) {
      // Waking every half millisecond gives about 24 frames a call.
      EXPECT_LT(framesPerCall, 100.0);
    } else {
      // 240 frames are 5 ms, half of the 10 ms latency asked of the sink.
      EXPECT_GE(framesPerCall, 240.0);
    }
  }
}

TEST_F(SoundServerTest, ARecordStreamCanTakeTheDevicesOwnRate) {
  auto control = connect(SoundRole::control);
  auto tap = connect(SoundRole::monitorTap);
  ASSERT_TRUE(control && tap);
  std::string error;
  ASSERT_TRUE(control->loadModule("module-null-sink", "sink_name=cd rate=44100 format=float32le channels=2", &error))
      << error;
  Recorder rec;
  SoundStream::Spec spec;
  spec.device = "cd.monitor";
  // `spec.rate` stays at its default of 48000, so a rate of 44100 below can come only from the
  // device.
  spec.deviceRate = true;
  auto record = SoundStream::record(tap, spec, rec.capture(), &error);
  ASSERT_TRUE(record) << error;
  EXPECT_EQ(record->rate(), 44100u);
  // 4410 stereo samples are 2205 frames, 50 ms at 44100 Hz.
  ASSERT_TRUE(rec.waitFor(4410, 5s));
  std::lock_guard<std::mutex> l(rec.m);
  EXPECT_EQ(rec.rate, 44100u);
}

TEST_F(SoundServerTest, ALostServerIsReportedAndNothingHangs) {
  auto control = connect(SoundRole::control);
  auto tap = connect(SoundRole::monitorTap);
  ASSERT_TRUE(control && tap);
  std::mutex m;
  std::condition_variable cv;
  std::string reason;
  bool lost = false, ended = false;
  control->setOnLost([&](const std::string& why) {
    std::lock_guard<std::mutex> l(m);
    reason = why;
    lost = true;
    cv.notify_all();
  });
  Recorder rec;
  // `tap` is copied, so the test still holds a share of the connection after the stream is gone.
  auto record = recordSpeaker(tap, rec, 2, nullptr);
  ASSERT_TRUE(record);
  record->setOnEnded([&] {
    std::lock_guard<std::mutex> l(m);
    ended = true;
    cv.notify_all();
  });

  pulse_.kill();
  {
    std::unique_lock<std::mutex> l(m);
    // The loss of the connection and the end of the stream are reported separately and may come in
    // either order, so both are awaited.
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return lost && ended; }));
  }
  EXPECT_FALSE(reason.empty());
  EXPECT_FALSE(control->alive());
  EXPECT_TRUE(record->ended());
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(control->serverInfo());
  EXPECT_FALSE(control->loadModule("module-null-sink", ""));
  EXPECT_FALSE(SoundStream::playback(control, SoundStream::Spec{}, [](float*, int64_t, int) {}));
  // Calls on a lost connection must fail at once: waiting out even one default timeout of 3
  // seconds would break this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  std::string error;
  EXPECT_FALSE(SoundServer::connect(SoundRole::control, &error, 1s));
  EXPECT_FALSE(error.empty());
  // Closing a stream and its connections after the loss must return too.
  record.reset();
  control.reset();
  tap.reset();
}

TEST_F(SoundServerTest, AStalledServerTimesOutInsteadOfHanging) {
  auto control = connect(SoundRole::control);
  ASSERT_TRUE(control);
  // The default of 3000 ms would exceed the 2 seconds allowed below.
  control->setQueryTimeout(300ms);
  std::string out;
  ASSERT_TRUE(pulse_.pactl({"info"}, &out));
  // Stop the server's process so that it answers nothing while the socket stays open.
  ASSERT_EQ(::kill(pulse_.pid(), SIGSTOP), 0);
  const auto before = std::chrono::steady_clock::now();
  // EXPECT and not ASSERT: an early return would skip the SIGCONT and leave the server stopped.
  EXPECT_FALSE(control->serverInfo());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  ::kill(pulse_.pid(), SIGCONT);
  // A timeout must not mark the connection as lost: the same one has to answer again once the
  // server runs.
  EXPECT_TRUE(control->serverInfo());
}

}  // namespace
}  // namespace brevanta
