#include "platform/video_compression_session.h"

#include "platform/video_encoder_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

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

}  // namespace
}  // namespace brevanta
