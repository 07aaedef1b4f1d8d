#include "link/bv_video_decoder.h"

#include "janus/received_media.h"
#include "janus/rtp_reorder.h"
#include "link/annex_b.h"
#include "link/video_test_support.h"
#include "platform/clock.h"
#include "rtc/h264_rtp_depacketizer.h"
#include "rtc/h264_rtp_packetizer.h"
#include "rtc/h265_rtp_depacketizer.h"
#include "rtc/h265_rtp_packetizer.h"
#include "rtc/rtp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <memory>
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

// The governor steps a camera down to a smaller size under loss: the key picture at the new size loses its
// parameter sets on the way and nothing brings them again. Through the receive chain (reorder, depacketizer)
// to the decoder, its slices must not be decoded against the old, larger sets: no picture of the wrong size
// or from that key picture's run is shown, a key picture is asked for, and the next one shows at the new size.
TEST_P(DecoderKindTest, AKeyPictureAtANewSizeThatLostItsParameterSetsIsNotShown) {
  const bool hevc = GetParam() == kHevc;
  const auto large = encodeClip(GetParam(), 640, 360, 4);
  const auto small = encodeClip(GetParam(), 320, 180, 20, 0.5, 4);  // key pictures at 4 and 19
  ASSERT_EQ(large.size(), 4u);
  ASSERT_EQ(small.size(), 20u);
  ASSERT_TRUE(small[0].key && small[15].key);

  auto config = std::make_shared<rtc::RtpPacketizationConfig>(0x1234, "cname", 96, 90000);
  std::shared_ptr<rtc::MediaHandler> packetizer;
  std::shared_ptr<rtc::MediaHandler> depacketizer;
  if (hevc) {
    packetizer = std::make_shared<rtc::H265RtpPacketizer>(rtc::NalSeparator::StartSequence, config);
    depacketizer = std::make_shared<rtc::H265RtpDepacketizer>();
  } else {
    packetizer = std::make_shared<rtc::H264RtpPacketizer>(rtc::NalSeparator::StartSequence, config);
    depacketizer = std::make_shared<rtc::H264RtpDepacketizer>();
  }
  const auto codec = hevc ? janus::VideoCodec::H265 : janus::VideoCodec::H264;
  FakeClock clock;
  janus::RtpReorder reorder(clock, [codec](const std::byte* payload, size_t size) {
    return janus::startsKeyFrame(payload, size, codec);
  });
  auto decoder = BVVideoDecoder::initWithKind(GetParam());
  Sink sink;
  sink.attach(*decoder);

  auto isParameterSet = [hevc](const rtc::Message& packet) {
    const auto view = rtc::parseRtp(packet.data(), packet.size());
    const auto first = static_cast<uint8_t>(packet.data()[view->payloadOffset]);
    return hevc ? ((first >> 1) & 0x3F) >= 32 && ((first >> 1) & 0x3F) <= 34 : (first & 0x1F) == 7 || (first & 0x1F) == 8;
  };
  std::vector<EncodedUnit> stream = large;
  stream.insert(stream.end(), small.begin(), small.end());
  std::optional<size_t> askedAt;  // the first frame after which a key picture was asked for
  for (size_t i = 0; i < stream.size(); ++i) {
    const auto& unit = stream[i];
    rtc::message_vector packets{rtc::make_message(
        rtc::binary(reinterpret_cast<const std::byte*>(unit.data.data()),
                    reinterpret_cast<const std::byte*>(unit.data.data()) + unit.data.size()),
        rtc::Message::Binary, std::make_shared<rtc::FrameInfo>(unit.timestamp))};
    packetizer->outgoing(packets, [](rtc::message_ptr) {});
    for (auto& packet : packets) {
      // The first key picture at the new size arrives without its parameter sets.
      rtc::message_vector batch;
      if (i != large.size() || !isParameterSet(*packet)) batch.push_back(packet);
      reorder.incoming(batch, [](rtc::message_ptr) {});
      depacketizer->incoming(batch, [](rtc::message_ptr) {});
      for (const auto& frame : batch) {
        decoder->decodeAnnexB(reinterpret_cast<const uint8_t*>(frame->data()), frame->size(), frame->frameInfo->timestamp);
      }
    }
    if (!askedAt && (reorder.keyframeNeeded.exchange(false) || sink.keyRequests.load() > 0)) askedAt = i;
    clock.advance(std::chrono::milliseconds(33));
  }
  decoder->waitForPictures();

  EXPECT_TRUE(askedAt) << "no key picture was asked for";
  if (askedAt) {
    EXPECT_LT(*askedAt, large.size() + 15) << "the key picture was asked for only after the next one came";
  }
  std::lock_guard lock(sink.m);
  ASSERT_FALSE(sink.pictures.empty());
  size_t shownSmall = 0;
  for (const auto& [timestamp, picture] : sink.pictures) {
    const auto unit = std::find_if(stream.begin(), stream.end(), [&](const EncodedUnit& u) { return u.timestamp == timestamp; });
    ASSERT_NE(unit, stream.end());
    const size_t index = static_cast<size_t>(unit - stream.begin());
    const bool isSmall = index >= large.size();
    EXPECT_EQ(picture->width(), isSmall ? 320 : 640) << "picture " << index;
    EXPECT_EQ(picture->height(), isSmall ? 180 : 360) << "picture " << index;
    EXPECT_FALSE(isSmall && index < large.size() + 15) << "picture " << index << " predicts from the key picture that lost its parameter sets";
    if (isSmall) ++shownSmall;
  }
  EXPECT_EQ(shownSmall, 5u) << "from the next whole key picture on, every picture shows";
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
