// The echo loop end to end: the host's return mix (speech-like) is played by the engine into the
// speaker sink, a room (a fixed delay and a short response) carries it into the "room" sink, whose
// monitor is the microphone; what the engine hands on must have lost the echo and kept the guest's own
// voice, with the canceller's linear filter converged whichever reference it has.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <cmath>
#include <thread>

#include "audio/guest_audio.h"
#include "audio/guest_audio_testing.h"
#include "platform/sound_server.h"
#include "platform/sound_stream.h"
#include "tests/fixtures/echo_kit.h"
#include "tests/fixtures/echo_room.h"

namespace brevanta {
namespace {

using namespace std::chrono_literals;
using testing::EngineFixture;

// Energy of a signal between two moments the test marks, in total and in half-second bins by the time
// it arrived.
struct Energy {
  std::atomic<bool> on{false};
  std::mutex m;
  double sum = 0.0;
  std::chrono::steady_clock::time_point since;
  std::vector<double> bins;
  void add(const float* x, int64_t n, int stride) {
    if (!on.load()) return;
    double s = 0.0;
    for (int64_t i = 0; i < n; ++i) s += static_cast<double>(x[i * stride]) * x[i * stride];
    std::lock_guard<std::mutex> l(m);
    sum += s;
    const auto bin = static_cast<size_t>((std::chrono::steady_clock::now() - since) / 500ms);
    if (bins.size() <= bin) bins.resize(bin + 1, 0.0);
    bins[bin] += s;
  }
  double take() {
    std::lock_guard<std::mutex> l(m);
    const double v = sum;
    sum = 0.0;
    bins.clear();
    since = std::chrono::steady_clock::now();
    return v;
  }
  std::vector<double> takeBins() {
    std::lock_guard<std::mutex> l(m);
    auto b = std::move(bins);
    bins.clear();
    return b;
  }
};

double db(double a, double b) { return 10.0 * std::log10(std::max(a, 1e-20) / std::max(b, 1e-20)); }

// The median of the half-second ratios mic / out over the bins in which the microphone sounds (within
// 30 dB of its loudest): what the guest's listeners hear most of the time, undisturbed by a rare glitch
// of the test server's timer-driven sinks on a loaded machine.
double medianReduction(const std::vector<double>& mic, const std::vector<double>& out) {
  double loudest = 0.0;
  for (double v : mic) loudest = std::max(loudest, v);
  std::vector<double> r;
  // The first and last bins are partial.
  for (size_t i = 1; i + 1 < std::min(mic.size(), out.size()); ++i) {
    if (mic[i] > loudest * 1e-3) r.push_back(db(mic[i], out[i]));
  }
  if (r.empty()) return 0.0;
  std::sort(r.begin(), r.end());
  return r[r.size() / 2];
}

// Plays the far end as the return mix, at the pace the link would deliver it (20 ms blocks).
class FarEnd {
public:
  FarEnd(GuestAudio& audio, std::vector<float> speech) : audio_(audio), speech_(std::move(speech)) {
    thread_ = std::thread([this] { run(); });
  }
  ~FarEnd() { stop(); }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

private:
  void run() {
    std::vector<float> block(2 * 960);
    size_t at = 0;
    auto next = std::chrono::steady_clock::now();
    while (running_) {
      for (size_t i = 0; i < 960; ++i) {
        block[2 * i] = block[2 * i + 1] = speech_[at];
        at = (at + 1) % speech_.size();
      }
      audio_.playReturnAudio(block.data(), 960);
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  }
  GuestAudio& audio_;
  std::vector<float> speech_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// The guest's own voice, spoken into the room once per `say`.
class NearEnd {
public:
  explicit NearEnd(std::vector<float> speech) : speech_(std::move(speech)) {
    server_ = SoundServer::connect(SoundRole::playback);
    SoundStream::Spec spec;
    spec.name = "near end";
    spec.device = "room";
    spec.channels = 1;
    if (server_) {
      stream_ = SoundStream::playback(server_, spec, [this](float* out, int64_t frames, int) {
        for (int64_t i = 0; i < frames; ++i) {
          const size_t at = position_.load();
          out[i] = at < speech_.size() ? speech_[at] : 0.0f;
          if (at < speech_.size()) position_.store(at + 1);
        }
      });
    }
  }
  bool ready() const { return stream_ != nullptr; }
  void say() { position_.store(0); }
  bool done() const { return position_.load() >= speech_.size(); }

private:
  std::vector<float> speech_;
  std::atomic<size_t> position_{SIZE_MAX};
  std::shared_ptr<SoundServer> server_;
  std::unique_ptr<SoundStream> stream_;
};

class EchoLoopTest : public EngineFixture {
protected:
  // Loudspeakers an arm's length away: the echo reaches the microphone 10 dB below the far end's level
  // (direct path and reflections alike), 40 ms after the loudspeakers play it (the devices' latencies),
  // and the guest's voice at the far end's level.
  bool addEchoPath(std::string* error) override {
    testing::EchoRoom::Options o;
    o.response = testing::roomImpulseResponse(0, testing::samplesOfMs(6), std::sqrt(0.05f), 7);
    o.delayFrames = testing::samplesOfMs(40);
    room = testing::EchoRoom::start(o, error);
    return room != nullptr;
  }
  void TearDown() override {
    EngineFixture::TearDown();
    room.reset();
  }

  // What the microphone hears, recorded beside the engine.
  void recordRoom() {
    roomServer_ = SoundServer::connect(SoundRole::capture);
    ASSERT_TRUE(roomServer_);
    SoundStream::Spec spec;
    spec.name = "room microphone";
    spec.device = "room.monitor";
    spec.channels = 1;
    room_ = SoundStream::record(roomServer_, spec,
                                [this](const float* in, int64_t frames, int, uint32_t) { mic.add(in, frames, 1); });
    ASSERT_TRUE(room_);
  }
  void measure(std::chrono::milliseconds span) {
    mic.take();
    out.take();
    mic.on = out.on = true;
    runUntil([] { return false; }, span);
    mic.on = out.on = false;
  }

  Energy mic, out;
  std::unique_ptr<testing::EchoRoom> room;
  std::shared_ptr<SoundServer> roomServer_;
  std::unique_ptr<SoundStream> room_;
};

TEST_F(EchoLoopTest, EchoIsRemovedWithEitherReferenceAndTheNearEndPasses) {
  settings->setBoolean("noVoiceProcessing", true);
  recordRoom();
  onMicHook = [this](const float* samples, int64_t frames) { out.add(samples, frames, 2); };
  const auto nearSpeech = testing::speechLike(4 * 48000, 11, 0.1f);
  const struct {
    const char* name;
    bool appIsReference;
  } cases[] = {{"the system tap as reference", false}, {"the application's playback as reference", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto audio = make(/*simulateSilentTap=*/c.appIsReference);
    ASSERT_EQ(start(*audio), true) << audio->failure();
    ASSERT_TRUE(waitForMic(*audio, 50));
    auto far = std::make_unique<FarEnd>(*audio, testing::speechLike(20 * 48000, 3, 0.1f));
    auto& ref = audio->reference();
    ASSERT_TRUE(runUntil([&] { return ref->hasTap() && ref->appIsReference() == c.appIsReference; }, 10s));

    // The canceller finds the delay of the new reference and converges (a switch of reference moves the
    // delay by some 30 ms, which takes the module a few seconds to follow).
    runUntil([] { return false; }, 8s);
    measure(5s);
    const auto micBins = mic.takeBins(), outBins = out.takeBins();
    const double total = db(mic.take(), out.take());
    const double reduction = medianReduction(micBins, outBins);
    const EchoStatistics stats = audio->echo().takeStatistics();
    std::printf("[ measured ] %s: echo reduction %.1f dB (median of half seconds), %.1f dB over all 5 s; %s; "
                "played reference: %lld dry runs, %lld frames dropped; tap: %lld dry runs, %lld frames dropped\n",
                c.name, reduction, total, echoReportLine(stats).c_str(),
                static_cast<long long>(audio->playedReference().dryRuns()),
                static_cast<long long>(audio->playedReference().dropped()),
                static_cast<long long>(ref->tapQueue().dryRuns()), static_cast<long long>(ref->tapQueue().dropped()));
    // The module's own figure: its linear filter has converged, rather than its suppressor carrying the echo
    // (and the guest's voice with it in double talk).
    EXPECT_GE(stats.erleDB, 10.0f);
    EXPECT_GE(reduction, 30.0);

    // Double talk: the guest speaks while the host's voice still sounds.
    NearEnd near(nearSpeech);
    ASSERT_TRUE(near.ready());
    mic.take();
    out.take();
    mic.on = out.on = true;
    near.say();
    runUntil([&] { return near.done(); }, 10s);
    runUntil([] { return false; }, 300ms);
    mic.on = out.on = false;
    const double outDoubleTalk = out.take();
    mic.take();

    // The same words alone, to know how loud they reach the microphone.
    far->stop();
    runUntil([] { return false; }, 1500ms);
    mic.take();
    mic.on = true;
    near.say();
    runUntil([&] { return near.done(); }, 10s);
    runUntil([] { return false; }, 300ms);
    mic.on = false;
    const double nearAlone = mic.take();
    // Over all of the words: a half second's words reach the two recordings a few milliseconds apart,
    // which makes half-second ratios of speech too rough to judge by.
    const double passed = db(outDoubleTalk, nearAlone);
    std::printf("[ measured ] %s: near end in double talk %+.1f dB against the near end alone\n", c.name, passed);
    EXPECT_LE(std::fabs(passed), 3.0);

    audio->stop();
    audio->controlQueue().sync([] {});
    runUntil([] { return false; }, 200ms);
  }
}

}  // namespace
}  // namespace brevanta
