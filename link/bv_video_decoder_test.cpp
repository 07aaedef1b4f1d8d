#include "link/bv_video_decoder.h"

#include "link/annex_b.h"
#include "link/video_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace brevanta {
namespace {

using testing::EncodedUnit;

constexpr int64_t kHevc = 0;
constexpr int64_t kH264 = 1;

std::vector<EncodedUnit> encodeClip(int64_t kind, int width, int height, int frames, double keySeconds = 0.5,
                                    int firstIndex = 0) {
  auto encoder = BVVideoEncoder::initWithKind(kind, width, height, 30, 600'000, keySeconds);
  if (!encoder) return {};
  testing::EncodedClip clip;
  clip.attach(*encoder);
  testing::encodeFrames(*encoder, width, height, 30, firstIndex, frames, [](int) {});
  return clip.units();
}

// Records what a decoder hands out.
struct Sink {
  std::mutex m;
  std::vector<std::pair<uint32_t, PixelBufferRef>> pictures;
  std::atomic<int> keyRequests{0};

  void attach(BVVideoDecoder& decoder) {
    decoder.setOnPicture([this](PixelBufferRef p, uint32_t ts) {
      std::lock_guard lock(m);
      pictures.emplace_back(ts, std::move(p));
    });
    decoder.setOnNeedKeyFrame([this] { keyRequests++; });
  }
  size_t count() {
    std::lock_guard lock(m);
    return pictures.size();
  }
};

void feed(BVVideoDecoder& decoder, const EncodedUnit& u) { decoder.decodeAnnexB(u.data.data(), u.data.size(), u.timestamp); }

class DecoderKindTest : public ::testing::TestWithParam<int64_t> {};

TEST_P(DecoderKindTest, DeltaFramesBeforeTheParameterSetsAskForAKeyFrame) {
  const auto clip = encodeClip(GetParam(), 320, 180, 20);  // key frames at 0 and 15
  ASSERT_EQ(clip.size(), 20u);
  auto decoder = BVVideoDecoder::initWithKind(GetParam());
  Sink sink;
  sink.attach(*decoder);
  for (int i = 1; i < 15; ++i) feed(*decoder, clip[i]);
  EXPECT_EQ(sink.keyRequests.load(), 14);  // once per dropped unit
  EXPECT_EQ(decoder->sessionsBuilt(), 0);
  for (int i = 15; i < 20; ++i) feed(*decoder, clip[i]);
  decoder->waitForPictures();
  EXPECT_EQ(sink.count(), 5u);
  EXPECT_EQ(sink.keyRequests.load(), 14);
  EXPECT_EQ(decoder->windowStatistics().keys, 1);
  EXPECT_EQ(decoder->windowStatistics().in, 5);
  std::lock_guard lock(sink.m);
  EXPECT_EQ(sink.pictures.front().first, 15u * 3000);
  EXPECT_EQ(sink.pictures.front().second->format(), PixelFormat::BGRA);  // default output
}

// What arrives off the network may use 3-byte start codes, carry access-unit delimiters and SEI, and pad
// units with zeros; the decoder takes the pictures out of it all the same.
TEST_P(DecoderKindTest, AcceptsThreeByteStartCodesDelimitersSeiAndPadding) {
  const bool hevc = GetParam() == kHevc;
  const auto clip = encodeClip(GetParam(), 320, 180, 6);
  ASSERT_EQ(clip.size(), 6u);
  const std::vector<uint8_t> delimiter = hevc ? std::vector<uint8_t>{0x46, 0x01, 0x50} : std::vector<uint8_t>{0x09, 0xF0};
  const std::vector<uint8_t> sei = hevc ? std::vector<uint8_t>{0x4E, 0x01, 0xFF, 0xFF, 0x13}
                                        : std::vector<uint8_t>{0x06, 0xFF, 0xFF, 0x13};
  auto decoder = BVVideoDecoder::initWithKind(GetParam());
  decoder->setNativeOutput(true);
  Sink sink;
  sink.attach(*decoder);
  for (const auto& u : clip) {
    std::vector<uint8_t> rewritten{0, 0, 1};
    rewritten.insert(rewritten.end(), delimiter.begin(), delimiter.end());
    for (const auto& unit : splitAnnexB(u.data.data(), u.data.size())) {
      rewritten.insert(rewritten.end(), {0, 0, 1});
      rewritten.insert(rewritten.end(), unit.begin(), unit.end());
      rewritten.insert(rewritten.end(), {0, 0});
      rewritten.insert(rewritten.end(), {0, 0, 1});
      rewritten.insert(rewritten.end(), sei.begin(), sei.end());
    }
    decoder->decodeAnnexB(rewritten.data(), rewritten.size(), u.timestamp);
  }
  decoder->waitForPictures();
  EXPECT_EQ(sink.keyRequests.load(), 0);
  EXPECT_EQ(decoder->windowStatistics().failed, 0);
  ASSERT_EQ(sink.count(), 6u);
  std::lock_guard lock(sink.m);
  for (const auto& [ts, picture] : sink.pictures) {
    EXPECT_EQ(picture->format(), PixelFormat::I420);
    EXPECT_GT(testing::lumaPsnr(*picture, static_cast<int>(ts / 3000)), 30);
  }
}

TEST_P(DecoderKindTest, ChangedParameterSetsRebuildTheSession) {
  const auto small = encodeClip(GetParam(), 320, 180, 3);
  const auto large = encodeClip(GetParam(), 640, 360, 3, 0.5, 3);
  ASSERT_EQ(small.size(), 3u);
  ASSERT_EQ(large.size(), 3u);
  auto decoder = BVVideoDecoder::initWithKind(GetParam());
  Sink sink;
  sink.attach(*decoder);
  for (const auto& u : small) feed(*decoder, u);
  for (const auto& u : large) feed(*decoder, u);
  decoder->waitForPictures();
  EXPECT_EQ(decoder->sessionsBuilt(), 2);
  ASSERT_EQ(sink.count(), 6u);
  std::lock_guard lock(sink.m);
  EXPECT_EQ(sink.pictures[2].second->width(), 320);
  EXPECT_EQ(sink.pictures[3].second->width(), 640);
  EXPECT_EQ(sink.pictures[3].second->height(), 360);
}

// A delta frame whose slices were cut short damages the picture, and every delta frame after it predicts
// from the damage: none of them is shown (the view keeps the last good picture), the decoder asks for a
// key frame at once, and the next key frame shows whole. The frames right behind the damaged one may
// already be on their way through the decoder when the damage comes out: they are held back too.
TEST_P(DecoderKindTest, NothingAfterADamagedPictureShowsUntilAKeyFrame) {
  const auto clip = encodeClip(GetParam(), 320, 180, 17);  // key frames at 0 and 15
  ASSERT_EQ(clip.size(), 17u);
  ASSERT_TRUE(clip[15].key);
  auto decoder = BVVideoDecoder::initWithKind(GetParam());
  decoder->setNativeOutput(true);
  Sink sink;
  sink.attach(*decoder);
  feed(*decoder, clip[0]);
  decoder->waitForPictures();
  ASSERT_EQ(sink.count(), 1u);
  std::vector<uint8_t> cut;
  for (const auto& unit : splitAnnexB(clip[1].data.data(), clip[1].data.size())) {
    appendNalUnit(cut, unit.first(std::min<size_t>(unit.size(), 4)));
  }
  decoder->decodeAnnexB(cut.data(), cut.size(), clip[1].timestamp);
  for (int i = 2; i < 15; ++i) feed(*decoder, clip[i]);
  decoder->waitForPictures();
  EXPECT_EQ(sink.count(), 1u) << "a picture predicted from a damaged one was shown";
  EXPECT_EQ(decoder->failedFrames(), 1);
  EXPECT_EQ(decoder->heldFrames(), 13);
  EXPECT_GE(sink.keyRequests.load(), 1);
  for (int i = 15; i < 17; ++i) feed(*decoder, clip[i]);
  decoder->waitForPictures();
  ASSERT_EQ(sink.count(), 3u);
  std::lock_guard lock(sink.m);
  for (const auto& [ts, picture] : sink.pictures) {
    EXPECT_GT(testing::lumaPsnr(*picture, static_cast<int>(ts / 3000)), 30);
  }
  EXPECT_EQ(sink.pictures[1].first, clip[15].timestamp);
}

INSTANTIATE_TEST_SUITE_P(Codecs, DecoderKindTest, ::testing::Values(kHevc, kH264),
                         [](const auto& info) { return std::string(info.param == kHevc ? "HEVC" : "H264"); });

TEST(BVVideoDecoderTest, InvalidateDeliversNothingMoreAndBuildsNoSession) {
  const auto clip = encodeClip(kH264, 1280, 720, 3);
  ASSERT_EQ(clip.size(), 3u);
  auto decoder = BVVideoDecoder::initWithKind(kH264);
  Sink sink;
  sink.attach(*decoder);
  for (const auto& u : clip) feed(*decoder, u);
  decoder->invalidate();
  const size_t atInvalidate = sink.count();
  const int32_t sessions = decoder->sessionsBuilt();
  feed(*decoder, clip[0]);  // a key frame with its parameter sets
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sink.count(), atInvalidate);
  EXPECT_EQ(decoder->sessionsBuilt(), sessions);
  EXPECT_FALSE(decoder->onPicture());
}

// Key frames of two sizes in turn, so that every access unit builds a session, while another thread
// invalidates the decoder: whatever was in flight then builds nothing that outlives the invalidation.
TEST(BVVideoDecoderTest, FrameInFlightDuringInvalidateBuildsNoSession) {
  const auto small = encodeClip(kH264, 320, 180, 1);
  const auto large = encodeClip(kH264, 640, 360, 1);
  auto decoder = BVVideoDecoder::initWithKind(kH264);
  Sink sink;
  sink.attach(*decoder);
  std::atomic<bool> stop{false};
  std::atomic<int> fed{0};
  std::thread feeder([&] {
    for (int i = 0; !stop.load(); ++i) {
      feed(*decoder, (i % 2 ? large : small)[0]);
      fed++;
    }
  });
  while (fed.load() < 6) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  decoder->invalidate();
  const int32_t atInvalidate = decoder->sessionsBuilt();
  const int fedAtInvalidate = fed.load();
  while (fed.load() < fedAtInvalidate + 6) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop = true;
  feeder.join();
  EXPECT_GE(atInvalidate, 5);
  EXPECT_EQ(decoder->sessionsBuilt(), atInvalidate);
}

TEST(BVVideoDecoderTest, IgnoresOversizedAndMissingInput) {
  auto decoder = BVVideoDecoder::initWithKind(kH264);
  Sink sink;
  sink.attach(*decoder);
  const std::vector<uint8_t> slice{0, 0, 0, 1, 0x41, 0x9A, 0x00};
  decoder->decodeAnnexB(nullptr, 100, 0);
  decoder->decodeAnnexB(slice.data(), BVVideoDecoder::kMaxAccessUnitBytes + 1, 0);  // never read
  EXPECT_EQ(sink.keyRequests.load(), 0);
  decoder->decodeAnnexB(slice.data(), slice.size(), 0);  // taken, and dropped for lack of parameter sets
  EXPECT_EQ(sink.keyRequests.load(), 1);
}

}  // namespace
}  // namespace brevanta
