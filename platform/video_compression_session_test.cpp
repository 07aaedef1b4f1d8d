#include "platform/video_compression_session.h"

#include "platform/video_encoder_backend.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

// libx265 3.5 leaves a parameter copy and some filter rows behind on every encoder close (reproduced with
// its own API alone); the leak checker of sanitizer builds is told so, and still watches everything else.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace brevanta {
namespace {

// An encoder that cannot take a new bitrate while running, or one that breaks: what the session does
// around the real encoders when they misbehave.
struct Script {
  std::atomic<int> opens{0};
  std::atomic<int> failOpensFrom{1'000'000};  // the open with this number and later ones fail
  std::atomic<bool> failEncodes{false};
  std::mutex m;
  std::vector<int> openedBitrates;
};

class ScriptedBackend final : public VideoEncoderBackend {
public:
  explicit ScriptedBackend(Script& script) : script_(script) {}
  PixelFormat inputFormat() const override { return PixelFormat::I420; }
  bool encode(const PixelBuffer&, int64_t index, bool forceKeyFrame, std::vector<uint8_t>& out, int64_t& outIndex,
              bool& keyFrame) override {
    if (script_.failEncodes) return false;
    out.assign(16, 1);
    outIndex = index;
    keyFrame = forceKeyFrame || index == 0;
    return true;
  }
  bool setRateControl(const VideoRateControl&) override { return false; }

private:
  Script& script_;
};

VideoEncoderOpener openerFor(Script& script) {
  return [&script](const VideoCompressionSettings& s) -> std::unique_ptr<VideoEncoderBackend> {
    const int n = script.opens.fetch_add(1);
    if (n >= script.failOpensFrom) return nullptr;
    std::lock_guard lock(script.m);
    script.openedBitrates.push_back(s.rate.bitrate);
    return std::make_unique<ScriptedBackend>(script);
  };
}

VideoCompressionSettings settings(int width = 64, int height = 48) {
  VideoCompressionSettings s;
  s.width = width;
  s.height = height;
  s.rate.bitrate = 1'000'000;
  return s;
}

struct Outcome {
  std::atomic<int> frames{0};
  std::atomic<int> failures{0};
};

std::shared_ptr<VideoCompressionSession> start(Script& script, Outcome& outcome,
                                               const VideoCompressionSettings& s = settings()) {
  return VideoCompressionSession::create(
      s, [&outcome](EncodedVideoFrame&) { outcome.frames++; }, [&outcome] { outcome.failures++; },
      openerFor(script));
}

bool encodeOne(VideoCompressionSession& session, int i) {
  const bool taken = session.encodeFrame(PixelBuffer::create(PixelFormat::I420, 64, 48), MediaTime{i, 30}, false);
  session.completeFrames();
  return taken;
}

TEST(VideoCompressionSessionTest, ReopensForABitrateOnlyWithHysteresis) {
  Script script;
  Outcome outcome;
  auto session = start(script, outcome);
  ASSERT_TRUE(session);
  int i = 0;
  encodeOne(*session, i++);
  session->setRateControl(VideoRateControl{1'100'000});  // 10 %: not worth a key frame
  encodeOne(*session, i++);
  EXPECT_EQ(session->reopens(), 0u);
  session->setRateControl(VideoRateControl{1'600'000});
  encodeOne(*session, i++);
  EXPECT_EQ(session->reopens(), 1u);
  session->setRateControl(VideoRateControl{600'000});  // too soon after the last reopen: waits
  encodeOne(*session, i++);
  encodeOne(*session, i++);
  EXPECT_EQ(session->reopens(), 1u);
  std::lock_guard lock(script.m);
  EXPECT_EQ(script.openedBitrates, (std::vector<int>{1'000'000, 1'600'000}));
  EXPECT_EQ(outcome.frames.load(), i);
  EXPECT_EQ(outcome.failures.load(), 0);
}

TEST(VideoCompressionSessionTest, DeadEncoderIsReportedOnceAndRefusesFrames) {
  struct Case {
    const char* name;
    bool failEncodes;
    int failOpensFrom;
    int framesBeforeFailure;
  };
  for (const Case c : {Case{"encoder errors", true, 1'000'000, VideoCompressionSession::kFailuresBeforeGivingUp},
                       Case{"failed reopen", false, 1, 1}}) {
    SCOPED_TRACE(c.name);
    Script script;
    script.failEncodes = c.failEncodes;
    script.failOpensFrom = c.failOpensFrom;
    Outcome outcome;
    auto session = start(script, outcome);
    ASSERT_TRUE(session);
    session->setRateControl(VideoRateControl{3'000'000});
    for (int i = 0; i < c.framesBeforeFailure; ++i) {
      EXPECT_FALSE(session->failed());
      EXPECT_TRUE(encodeOne(*session, i));
    }
    EXPECT_TRUE(session->failed());
    EXPECT_EQ(outcome.failures.load(), 1);
    EXPECT_FALSE(encodeOne(*session, 100));
    EXPECT_EQ(outcome.failures.load(), 1);
    EXPECT_EQ(outcome.frames.load(), 0);
  }
}

TEST(VideoCompressionSessionTest, OddSidesAreRoundedDownToEven) {
  Script script;
  Outcome outcome;
  auto session = start(script, outcome, settings(641, 361));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->width(), 640);
  EXPECT_EQ(session->height(), 360);
  EXPECT_FALSE(start(script, outcome, settings(1, 480)));  // nothing left of it
}

// The number of CPUs each thread of this process may run on, by thread id, from /proc.
std::map<std::string, int> allowedCpusOfThreads() {
  std::map<std::string, int> counts;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    cpu_set_t set;
    CPU_ZERO(&set);
    const std::string id = entry.path().filename().string();
    if (sched_getaffinity(static_cast<pid_t>(std::stoi(id)), sizeof set, &set) == 0) counts[id] = CPU_COUNT(&set);
  }
  return counts;
}

// Started on one CPU (as by taskset or a cpuset), the process keeps every thread there, the encoder's
// pool workers included.
TEST(VideoCompressionSessionTest, HevcWorkersStayOnTheCpusTheProcessMayUse) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  if (CPU_COUNT(&original) < 2) GTEST_SKIP() << "needs two CPUs to tell them apart";
  int first = 0;
  while (!CPU_ISSET(first, &original)) ++first;
  // Threads of earlier tests in this process keep whatever they had.
  const auto earlier = allowedCpusOfThreads();
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  {
    VideoCompressionSettings s = settings(320, 180);
    s.codec = VideoCodecType::HEVC;
    std::atomic<int> frames{0};
    auto session = VideoCompressionSession::create(s, [&](EncodedVideoFrame&) { frames++; });
    ASSERT_TRUE(session);
    for (int i = 0; i < 3; ++i) {
      session->encodeFrame(PixelBuffer::create(PixelFormat::I420, 320, 180), MediaTime{i, 30}, false);
      session->completeFrames();
    }
    EXPECT_EQ(frames.load(), 3);
    int started = 0;  // the session's worker and the encoder's pool
    for (const auto& [id, count] : allowedCpusOfThreads()) {
      if (earlier.count(id)) continue;
      ++started;
      EXPECT_EQ(count, 1) << "thread " << id;
    }
    EXPECT_GE(started, 2);
  }
  sched_setaffinity(0, sizeof original, &original);
}

}  // namespace
}  // namespace brevanta
