#include "link/bv_video_encoder.h"

#include "link/annex_b.h"
#include "link/bv_host_link.h"
#include "link/bv_video_decoder.h"
#include "link/camera_encoder.h"
#include "link/video_test_support.h"
#include "platform/h264_profile_level.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <malloc.h>
#include <map>
#include <thread>

// libx265 3.5 leaves a parameter copy and some filter rows behind on every encoder close (reproduced with
// its own API alone); the leak checker of sanitizer builds is told so, and still watches everything else.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace brevanta {
namespace {

using testing::EncodedClip;
using testing::EncodedUnit;

constexpr int64_t kHevc = 0;
constexpr int64_t kH264 = 1;

// NAL types of a unit, in order, and whether every unit sat behind a 4-byte start code.
struct Layout {
  std::vector<int> types;
  bool fourByteStartCodes = true;
};

Layout layoutOf(const std::vector<uint8_t>& data, bool hevc) {
  Layout layout;
  std::vector<uint8_t> rebuilt;
  for (const auto& unit : splitAnnexB(data.data(), data.size())) {
    layout.types.push_back(hevc ? hevcNalType(unit[0]) : h264NalType(unit[0]));
    appendNalUnit(rebuilt, unit);
  }
  layout.fourByteStartCodes = rebuilt == data;
  return layout;
}

struct RoundTripCase {
  const char* name;
  int64_t kind;
  bool tenBit;
};

class RoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

// 32 frames of 720p at 2.5 Mbit/s with a key frame every half second, through the decoder the link uses.
TEST_P(RoundTripTest, DecodesWithQualityAndCarriesParameterSetsOnlyOnKeyFrames) {
  const auto& c = GetParam();
  constexpr int kW = 1280, kH = 720, kFps = 30, kFrames = 32, kKeyInterval = 15;
  auto encoder = BVVideoEncoder::initWithKind(c.kind, kW, kH, kFps, 2'500'000, 0.5, false, 1.5, 0, c.tenBit);
  ASSERT_TRUE(encoder);
  EncodedClip clip;
  clip.attach(*encoder);
  testing::encodeFrames(*encoder, kW, kH, kFps, 0, kFrames, [](int) {});
  const auto units = clip.units();
  ASSERT_EQ(units.size(), static_cast<size_t>(kFrames));

  auto decoder = BVVideoDecoder::initWithKind(c.kind);
  decoder->setNativeOutput(true);
  std::mutex m;
  std::map<uint32_t, double> psnrByTimestamp;
  PixelFormat decodedFormat = PixelFormat::BGRA;
  decoder->setOnPicture([&](PixelBufferRef picture, uint32_t ts) {
    const double psnr = testing::lumaPsnr(*picture, static_cast<int>(ts / 3000));
    std::lock_guard lock(m);
    psnrByTimestamp[ts] = psnr;
    decodedFormat = picture->format();
  });
  std::atomic<int> keyRequests{0};
  decoder->setOnNeedKeyFrame([&] { keyRequests++; });

  const bool hevc = c.kind == kHevc;
  const std::vector<int> keyPrefix = hevc ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8};
  for (size_t i = 0; i < units.size(); ++i) {
    const auto& u = units[i];
    EXPECT_EQ(u.timestamp, i * 3000) << i;
    EXPECT_EQ(u.key, i % kKeyInterval == 0) << "frame " << i;
    const Layout layout = layoutOf(u.data, hevc);
    EXPECT_TRUE(layout.fourByteStartCodes) << i;
    const bool startsWithSets = layout.types.size() > keyPrefix.size() &&
                                std::equal(keyPrefix.begin(), keyPrefix.end(), layout.types.begin());
    size_t sets = 0;
    for (int t : layout.types) sets += hevc ? (t >= 32 && t <= 34) : (t == 7 || t == 8);
    if (u.key) {
      EXPECT_TRUE(startsWithSets) << "key frame " << i;
      EXPECT_EQ(sets, keyPrefix.size()) << i;
      // The profile in the sequence parameter set: H.264 Main (77), HEVC Main (1) or Main10 (2).
      for (const auto& unit : splitAnnexB(u.data.data(), u.data.size())) {
        if (parameterSetIndex(hevc, unit) != 1) continue;
        ASSERT_GT(unit.size(), 3u);
        const int profile = hevc ? unit[3] & 0x1F : unit[1];
        EXPECT_EQ(profile, hevc ? (c.tenBit ? 2 : 1) : 77);
      }
    } else {
      EXPECT_EQ(sets, 0u) << "delta frame " << i;
    }
    decoder->decodeAnnexB(u.data.data(), u.data.size(), u.timestamp);
  }
  decoder->waitForPictures();
  EXPECT_EQ(keyRequests.load(), 0);
  EXPECT_EQ(decoder->sessionsBuilt(), 1);  // repeated, unchanged parameter sets keep the session
  std::lock_guard lock(m);
  EXPECT_EQ(decodedFormat, c.tenBit ? PixelFormat::I420_10 : PixelFormat::I420);
  ASSERT_EQ(psnrByTimestamp.size(), static_cast<size_t>(kFrames));
  double sum = 0, worst = 99;
  for (const auto& [ts, psnr] : psnrByTimestamp) {
    sum += psnr;
    worst = std::min(worst, psnr);
  }
  const double mean = sum / kFrames;
  RecordProperty("mean_psnr_db", std::to_string(mean));
  std::printf("%s: mean PSNR %.2f dB, worst %.2f dB\n", c.name, mean, worst);
  EXPECT_GE(mean, 35.0);
  EXPECT_GE(worst, 33.0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, RoundTripTest,
                         ::testing::Values(RoundTripCase{"H264", kH264, false}, RoundTripCase{"HEVC", kHevc, false},
                                           RoundTripCase{"HEVC10", kHevc, true}),
                         [](const auto& info) { return std::string(info.param.name); });

class EncoderKindTest : public ::testing::TestWithParam<int64_t> {};

TEST_P(EncoderKindTest, TwoKeyFrameRequestsForceOneKeyFrame) {
  auto encoder = BVVideoEncoder::initWithKind(GetParam(), 320, 180, 30, 500'000);
  ASSERT_TRUE(encoder);
  EncodedClip clip;
  clip.attach(*encoder);
  testing::encodeFrames(*encoder, 320, 180, 30, 0, 10, [&](int i) {
    if (i == 5) {
      encoder->requestKeyFrame();
      encoder->requestKeyFrame();
    }
  });
  std::vector<int> keys;
  const auto units = clip.units();
  for (size_t i = 0; i < units.size(); ++i) {
    if (units[i].key) keys.push_back(static_cast<int>(i));
  }
  EXPECT_EQ(keys, (std::vector<int>{0, 5}));
  // A forced key frame is a decoder refresh point, with its parameter sets.
  const Layout layout = layoutOf(units[5].data, GetParam() == kHevc);
  EXPECT_EQ(layout.types.front(), GetParam() == kHevc ? 32 : 7);
  for (int t : layout.types) {
    if (GetParam() == kHevc && t < 32) {
      EXPECT_TRUE(t == 19 || t == 20) << t;
    }
    if (GetParam() == kH264 && t < 6) {
      EXPECT_EQ(t, 5);
    }
  }
}

TEST_P(EncoderKindTest, KeyFrameIntervalFollowsTheSecondsAndFrameRate) {
  struct Case {
    int fps;
    double seconds;
    int frames;
    double duration;
  };
  for (const Case c : {Case{30, 0.2, 15, 0.5}, Case{30, 2.0, 60, 2.0}, Case{25, 2.0, 50, 2.0}}) {
    auto encoder = BVVideoEncoder::initWithKind(GetParam(), 320, 180, c.fps, 500'000, c.seconds);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->maxKeyFrameInterval(), c.frames);
    EXPECT_DOUBLE_EQ(encoder->maxKeyFrameIntervalDuration(), c.duration);
  }
  // And the encoder keeps to it: 0.2 s at 30 fps is raised to 0.5 s, a key frame every 15 frames.
  auto encoder = BVVideoEncoder::initWithKind(GetParam(), 320, 180, 30, 500'000, 0.2);
  EncodedClip clip;
  clip.attach(*encoder);
  testing::encodeFrames(*encoder, 320, 180, 30, 0, 46, [](int) {});
  std::vector<int> keys;
  const auto units = clip.units();
  for (size_t i = 0; i < units.size(); ++i) {
    if (units[i].key) keys.push_back(static_cast<int>(i));
  }
  EXPECT_EQ(keys, (std::vector<int>{0, 15, 30, 45}));
}

// A ramp of targets as receiver estimates bring them, one a second, down and up again: the bytes of every
// one-second window from a change on stay near that change's target, and no change causes a key frame.
TEST_P(EncoderKindTest, BitrateFollowsARampWithinASecondWithoutKeyFrames) {
  constexpr int kW = 640, kH = 360, kFps = 30;
  const std::vector<int32_t> targets{1'500'000, 1'100'000, 800'000, 500'000, 350'000,
                                     600'000,   900'000,   1'300'000, 1'800'000};
  auto encoder = BVVideoEncoder::initWithKind(GetParam(), kW, kH, kFps, targets[0], 20.0);
  ASSERT_TRUE(encoder);
  EncodedClip clip;
  clip.attach(*encoder);
  const int frames = static_cast<int>(targets.size()) * kFps;
  testing::encodeFrames(*encoder, kW, kH, kFps, 0, frames, [&](int i) {
    if (i % kFps == 0) encoder->setBitrate(targets[i / kFps]);
  });
  const auto units = clip.units();
  ASSERT_EQ(units.size(), static_cast<size_t>(frames));
  for (size_t i = 1; i < units.size(); ++i) EXPECT_FALSE(units[i].key) << "frame " << i;
  std::string figures;
  // The first second holds the opening key frame; every later one starts with a change.
  for (size_t second = 1; second < targets.size(); ++second) {
    size_t bytes = 0;
    for (size_t i = second * kFps; i < (second + 1) * kFps; ++i) bytes += units[i].data.size();
    const double ratio = bytes * 8.0 / targets[second];
    figures += " " + std::to_string(targets[second] / 1000) + "k:" + std::to_string(ratio).substr(0, 4);
    EXPECT_GT(ratio, 0.7) << "second " << second;
    EXPECT_LT(ratio, 1.3) << "second " << second;
  }
  std::printf("kind %lld, measured over target per second:%s\n", static_cast<long long>(GetParam()),
              figures.c_str());
}

// Viewers ask for key pictures whenever they join or lose one. Each must cost about what the last one did
// and leave the delta pictures after it their share of the budget: a key picture of most of a second's
// budget starves the next dozen into blocks that every viewer sees. 720p at 2 Mbit/s, a key picture asked
// for every 3 s on top of the periodic ones, as the guest's camera and the host's program encoder are set
// up; every picture goes through the decoder the link uses and is compared with its source.
struct KeyPictureCase {
  const char* name;
  CameraEncoderSettings (*settings)();  // kind, key interval, mode, peak and priority; made in the test
  int seconds;                          // H.265 costs several times H.264: shorter, still five key pictures
};

void PrintTo(const KeyPictureCase& c, std::ostream* os) { *os << c.name; }

class KeyPictureTest : public ::testing::TestWithParam<KeyPictureCase> {};

TEST_P(KeyPictureTest, KeyPicturesAskedForStaySteadyAndStarveNoDeltaPicture) {
  const auto& c = GetParam();
  constexpr int kW = 1280, kH = 720, kFps = 30, kBitrate = 2'000'000, kAskEvery = 3 * kFps;
  const CameraEncoderSettings s = c.settings();
  auto encoder = BVVideoEncoder::initWithKind(s.kind, kW, kH, kFps, kBitrate, s.keyFrameSeconds, s.constantBitrate,
                                              s.peakFactor, s.priority, s.tenBit);
  ASSERT_TRUE(encoder);
  auto decoder = BVVideoDecoder::initWithKind(s.kind);
  decoder->setNativeOutput(true);
  std::mutex m;
  std::map<int, double> psnrs;
  decoder->setOnPicture([&](PixelBufferRef picture, uint32_t ts) {
    const int index = static_cast<int>(ts / (90'000 / kFps));
    const double psnr = testing::lumaPsnr(*picture, index);
    std::lock_guard lock(m);
    psnrs[index] = psnr;
  });
  // Decoded while the next picture is encoded.
  std::vector<std::pair<int, size_t>> keys;  // picture, bytes
  int delivered = 0;
  encoder->setOnFrame([&](const std::vector<uint8_t>& data, uint32_t ts, bool key) {
    {
      std::lock_guard lock(m);
      if (key) keys.emplace_back(delivered, data.size());
      ++delivered;
    }
    decoder->decodeAnnexB(data.data(), data.size(), ts);
  });
  const int frames = c.seconds * kFps;
  testing::encodeFrames(*encoder, kW, kH, kFps, 0, frames, [&](int i) {
    if (i > 0 && i % kAskEvery == 0) encoder->requestKeyFrame();
  });
  decoder->waitForPictures();
  std::lock_guard lock(m);
  ASSERT_EQ(delivered, frames);
  std::string figures;
  for (const auto& [index, bytes] : keys) figures += " " + std::to_string(index) + ":" + std::to_string(bytes / 1000);
  ASSERT_EQ(psnrs.size(), static_cast<size_t>(frames));
  auto worst = psnrs.begin();
  int below30 = 0;
  for (auto it = psnrs.begin(); it != psnrs.end(); ++it) {
    if (it->second < worst->second) worst = it;
    below30 += it->second < 30.0;
  }
  std::printf("%s: key pictures (picture:KB)%s; lowest PSNR %.1f dB at picture %d, %d below 30 dB\n", c.name,
              figures.c_str(), worst->second, worst->first, below30);
  ASSERT_GE(keys.size(), static_cast<size_t>(c.seconds / 3 + 1));
  for (int i = kAskEvery; i < frames; i += kAskEvery) {
    EXPECT_TRUE(std::any_of(keys.begin(), keys.end(), [&](const auto& k) { return k.first == i; })) << i;
  }
  for (size_t k = 0; k < keys.size(); ++k) {
    EXPECT_LE(keys[k].second * 8, static_cast<size_t>(kBitrate / 4)) << "key picture " << keys[k].first;
    // The opening picture is sized from a guess, before any delta picture gave a quantiser to follow.
    if (k < 2) continue;
    const double ratio = static_cast<double>(std::max(keys[k].second, keys[k - 1].second)) /
                         static_cast<double>(std::max<size_t>(1, std::min(keys[k].second, keys[k - 1].second)));
    EXPECT_LE(ratio, 3.0) << "key pictures " << keys[k - 1].first << " and " << keys[k].first;
  }
  EXPECT_EQ(below30, 0) << "lowest " << worst->second << " dB at picture " << worst->first;
}

// The guest's camera without wishes from the host.
template <int64_t Kind>
CameraEncoderSettings cameraSettings() {
  CameraEncoderSettings s;
  s.kind = Kind;
  return s;
}

// The host link opens its program encoder with its own settings.
CameraEncoderSettings hostProgramSettings() {
  auto link = BVHostLink::initWithRoom(nullptr);
  CameraEncoderSettings s;
  s.kind = link->programCodec.load() == 1 ? kH264 : kHevc;
  s.keyFrameSeconds = link->programKeyFrameSeconds.load();
  s.constantBitrate = link->programConstantBitrate.load();
  s.peakFactor = link->programPeakFactor.load();
  s.priority = link->programPriority.load();
  s.tenBit = link->programTenBit.load() && s.kind == kHevc;
  link->stop();
  return s;
}

INSTANTIATE_TEST_SUITE_P(Encoders, KeyPictureTest,
                         ::testing::Values(KeyPictureCase{"CameraH264", cameraSettings<kH264>, 30},
                                           KeyPictureCase{"CameraHEVC", cameraSettings<kHevc>, 7},
                                           KeyPictureCase{"HostProgram", hostProgramSettings, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

// Odd sides are rounded down to even; the pictures (of the odd size) are scaled to it.
TEST_P(EncoderKindTest, OddPictureSizeIsRoundedDownToEven) {
  auto encoder = BVVideoEncoder::initWithKind(GetParam(), 321, 181, 30, 500'000);
  ASSERT_TRUE(encoder);
  EncodedClip clip;
  clip.attach(*encoder);
  testing::encodeFrames(*encoder, 321, 181, 30, 0, 3, [](int) {});
  ASSERT_EQ(clip.count(), 3u);
  auto decoder = BVVideoDecoder::initWithKind(GetParam());
  decoder->setNativeOutput(true);
  std::mutex m;
  std::vector<std::pair<int, int>> sizes;
  decoder->setOnPicture([&](PixelBufferRef p, uint32_t) {
    std::lock_guard lock(m);
    sizes.emplace_back(p->width(), p->height());
  });
  for (const auto& u : clip.units()) decoder->decodeAnnexB(u.data.data(), u.data.size(), u.timestamp);
  decoder->waitForPictures();
  std::lock_guard lock(m);
  EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>(3, {320, 180})));
}

TEST_P(EncoderKindTest, BlackPicturesStayBlackThroughTheCodec) {
  auto encoder = BVVideoEncoder::initWithKind(GetParam(), 320, 180, 30, 300'000);
  EncodedClip clip;
  clip.attach(*encoder);
  auto black = PixelBuffer::create(PixelFormat::BGRA, 320, 180);
  black->fillBlack();
  encoder->encode(black, MediaTime{0, 30});
  encoder->completeFrames();
  ASSERT_EQ(clip.count(), 1u);
  auto decoder = BVVideoDecoder::initWithKind(GetParam());
  decoder->setNativeOutput(true);
  PixelBufferRef decoded;
  decoder->setOnPicture([&](PixelBufferRef p, uint32_t) { decoded = p; });
  decoder->decodeAnnexB(clip.units()[0].data.data(), clip.units()[0].data.size(), 0);
  decoder->waitForPictures();
  ASSERT_TRUE(decoded);
  EXPECT_NEAR(decoded->data(0)[90 * decoded->stride(0) + 160], 16, 2);
  EXPECT_NEAR(decoded->data(1)[45 * decoded->stride(1) + 80], 128, 2);
  EXPECT_NEAR(decoded->data(2)[45 * decoded->stride(2) + 80], 128, 2);
}

INSTANTIATE_TEST_SUITE_P(Codecs, EncoderKindTest, ::testing::Values(kHevc, kH264),
                         [](const auto& info) { return std::string(info.param == kHevc ? "HEVC" : "H264"); });

// Reads an H.264 parameter set's bits after its NAL header, emulation prevention removed.
class RbspReader {
public:
  explicit RbspReader(const std::vector<uint8_t>& unit) {
    for (size_t i = 1; i < unit.size(); ++i) {
      if (i >= 3 && unit[i] == 3 && unit[i - 1] == 0 && unit[i - 2] == 0) continue;
      bytes_.push_back(unit[i]);
    }
  }
  uint32_t bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  uint32_t ue() {
    int zeros = 0;
    while (bit() == 0 && zeros < 32) ++zeros;
    return (1u << zeros) - 1 + bits(zeros);
  }
  // Whether anything but the stop bit is left (more_rbsp_data).
  bool moreData() const {
    size_t last = bytes_.size() * 8;
    while (last > 0 && !bitAt(last - 1)) --last;
    return last > 0 && position_ < last - 1;
  }

private:
  uint32_t bitAt(size_t p) const { return p / 8 < bytes_.size() ? (bytes_[p / 8] >> (7 - p % 8)) & 1 : 0; }
  uint32_t bit() { return bitAt(position_++); }
  std::vector<uint8_t> bytes_;
  size_t position_ = 0;
};

// The session description states the profile before any encoder exists, and the highest level any of our
// pictures needs: every encoder, whatever its size, rate or speed preset, writes that profile (CABAC on,
// no 8x8 transform) and the level its own picture needs, never above the stated one.
TEST(BVVideoEncoderTest, H264ParameterSetsAgreeWithTheOfferedProfileLevelId) {
  const auto offered = [] {
    std::array<uint8_t, 3> bytes{};
    for (size_t i = 0; i < 3; ++i) {
      bytes[i] = static_cast<uint8_t>(std::stoi(std::string(kH264ProfileLevelId + 2 * i, 2), nullptr, 16));
    }
    return bytes;
  }();
  struct Case {
    int width, height, fps, priority, level;
  };
  for (const Case c : {Case{640, 360, 30, 0, 30}, Case{1280, 720, 30, 1, 31}, Case{1280, 720, 30, 2, 31},
                       Case{1920, 1080, 30, 0, 40}, Case{1920, 1080, 60, 1, 42}, Case{2560, 1440, 30, 0, 50}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.fps) +
                 " priority " + std::to_string(c.priority));
    auto encoder =
        BVVideoEncoder::initWithKind(kH264, c.width, c.height, c.fps, 2'000'000, 2.0, false, 1.5, c.priority);
    ASSERT_TRUE(encoder);
    EncodedClip clip;
    clip.attach(*encoder);
    testing::encodeFrames(*encoder, c.width, c.height, c.fps, 0, 1, [](int) {});
    ASSERT_EQ(clip.count(), 1u);
    const auto data = clip.units()[0].data;
    std::vector<uint8_t> sps, pps;
    for (const auto& unit : splitAnnexB(data.data(), data.size())) {
      if (h264NalType(unit[0]) == 7) sps.assign(unit.begin(), unit.end());
      if (h264NalType(unit[0]) == 8) pps.assign(unit.begin(), unit.end());
    }
    ASSERT_GE(sps.size(), 4u);
    ASSERT_GE(pps.size(), 2u);
    EXPECT_EQ(sps[1], offered[0]) << "profile_idc";
    // The stream may obey more constraints than the offer names (x264 marks Main as Baseline-free), not fewer.
    EXPECT_EQ(sps[2] & offered[1], offered[1]) << "constraint flags";
    EXPECT_EQ(sps[3], c.level);
    EXPECT_LE(sps[3], offered[2]);
    RbspReader p(pps);
    p.ue();  // pic_parameter_set_id
    p.ue();  // seq_parameter_set_id
    EXPECT_EQ(p.bits(1), 1u) << "entropy_coding_mode_flag (CABAC)";
    p.bits(1);
    EXPECT_EQ(p.ue(), 0u) << "slice groups";
    p.ue();
    p.ue();
    p.bits(3);  // weighted prediction
    for (int i = 0; i < 3; ++i) p.ue();  // three signed offsets, as long as unsigned ones
    p.bits(3);
    EXPECT_FALSE(p.moreData()) << "High-profile fields (transform_8x8_mode_flag) follow";
  }
}

TEST(BVVideoEncoderTest, DataRateLimitFollowsBitrateAndPeak) {
  auto encoder = BVVideoEncoder::initWithKind(kH264, 320, 180, 30, 2'000'000, 2.0, false, 1.5, 0, false);
  ASSERT_TRUE(encoder);
  EXPECT_EQ(encoder->rateControl().dataRateLimitBytes, 375'000);
  encoder->setPeakFactor(0.7);  // below 1.0: the limit is the bitrate itself
  EXPECT_EQ(encoder->rateControl().dataRateLimitBytes, 250'000);
  encoder->setBitrate(800'000);
  EXPECT_EQ(encoder->rateControl().bitrate, 800'000);
  EXPECT_EQ(encoder->rateControl().dataRateLimitBytes, 100'000);

  auto constant = BVVideoEncoder::initWithKind(kH264, 320, 180, 30, 2'000'000, 2.0, true, 1.5, 0, false);
  ASSERT_TRUE(constant);
  constant->setBitrate(1'000'000);
  EXPECT_TRUE(constant->rateControl().constant);
  EXPECT_EQ(constant->rateControl().bitrate, 1'000'000);
  EXPECT_EQ(constant->rateControl().dataRateLimitBytes, 0);  // no separate limit in constant mode

  encoder->invalidate();
  encoder->setBitrate(1'000);  // without a session nothing changes
  EXPECT_EQ(encoder->rateControl().bitrate, 0);
}

TEST(BVVideoEncoderTest, InvalidateDeliversNothingOfWhatIsPending) {
  auto encoder = BVVideoEncoder::initWithKind(kH264, 1920, 1080, 30, 4'000'000);
  ASSERT_TRUE(encoder);
  std::atomic<int> delivered{0};
  encoder->setOnFrame([&](const std::vector<uint8_t>&, uint32_t, bool) { delivered++; });
  const auto first = testing::cameraFrame(1920, 1080, 0), second = testing::cameraFrame(1920, 1080, 1);
  encoder->encode(first, MediaTime{0, 30});
  encoder->encode(second, MediaTime{1, 30});  // waits behind the first, which may just have made it
  encoder->invalidate();
  const int atInvalidate = delivered.load();
  encoder->encode(testing::cameraFrame(1920, 1080, 2), MediaTime{2, 30});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(atInvalidate, 1);
  EXPECT_EQ(delivered.load(), atInvalidate);
  EXPECT_FALSE(encoder->onFrame());
}

TEST(BVVideoEncoderTest, BusyEncoderDropsAndCountsNewFrames) {
  auto encoder = BVVideoEncoder::initWithKind(kH264, 1280, 720, 30, 2'000'000);
  ASSERT_TRUE(encoder);
  EncodedClip clip;
  clip.attach(*encoder);
  auto frame = testing::cameraFrame(1280, 720, 0);
  // Frames come far faster than a 720p encoder takes them; keep going until one was refused.
  int submitted = 0;
  while (submitted < 500 && encoder->droppedFrames() == 0) {
    encoder->encode(frame, MediaTime{submitted, 30});
    ++submitted;
  }
  encoder->completeFrames();
  EXPECT_GE(encoder->droppedFrames(), 1u);
  EXPECT_EQ(clip.count() + encoder->droppedFrames(), static_cast<size_t>(submitted));
  // Delivered frames keep their order.
  const auto units = clip.units();
  for (size_t i = 1; i < units.size(); ++i) EXPECT_GT(units[i].timestamp, units[i - 1].timestamp);
}

TEST(BVVideoEncoderTest, RefusesSettingsNoEncoderTakes) {
  EXPECT_FALSE(BVVideoEncoder::initWithKind(kH264, 0, 720, 30, 1'000'000));
  EXPECT_FALSE(BVVideoEncoder::initWithKind(kHevc, 1280, 720, 0, 1'000'000));
  EXPECT_FALSE(BVVideoEncoder::initWithKind(kH264, 1280, 720, 30, 0));
}

// Heap in use by the whole process (every malloc arena).
size_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A hundred bitrate changes leave the encoder's memory where it was: nothing is reopened (each close of
// libx265 leaves a parameter block behind) or piled up per change.
TEST(BVVideoEncoderTest, HundredBitrateChangesDoNotGrowHevcMemory) {
  auto encoder = BVVideoEncoder::initWithKind(kHevc, 320, 180, 30, 500'000, 60.0);
  ASSERT_TRUE(encoder);
  // Counted, not kept: a kept clip would grow the heap itself.
  std::atomic<int> frames{0}, keys{0};
  encoder->setOnFrame([&](const std::vector<uint8_t>&, uint32_t, bool key) {
    frames++;
    keys += key;
  });
  auto change = [&](int from, int count) {
    testing::encodeFrames(*encoder, 320, 180, 30, from, count, [&](int i) {
      encoder->setBitrate(i % 2 ? 300'000 : 700'000);
    });
  };
  change(0, 60);  // the encoder's own pools fill over its first few dozen pictures
  const size_t before = heapInUse();
  change(60, 100);
  const size_t after = heapInUse();
  std::printf("heap in use: %zu bytes before, %zu after 100 changes\n", before, after);
  EXPECT_LT(after, before + 16 * 1024);
  EXPECT_EQ(frames.load(), 160);
  EXPECT_EQ(keys.load(), 1);
}

TEST(BVVideoEncoderTest, ForcingH264WithAnEmptyVariableTurnsHevcOff) {
  // Each test runs in its own process under ctest, so this is the first (and deciding) call here.
  ::setenv("BREVANTA_FORCE_H264", "", 1);
  BVVideoEncoder::startHevcProbe();  // on its own thread; the answer below waits for it
  BVVideoEncoder::startHevcProbe();
  EXPECT_FALSE(BVVideoEncoder::hevcEncodingAvailable());
  ::unsetenv("BREVANTA_FORCE_H264");
  EXPECT_FALSE(BVVideoEncoder::hevcEncodingAvailable());  // computed once per process
}

}  // namespace
}  // namespace brevanta
