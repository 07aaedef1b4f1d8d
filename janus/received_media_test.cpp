/*
 * Feeds hand-built packets, payloads and media sections to the received-media functions and
 * compares the results with tables. Audio packets are put together from a fixed 12-byte header and
 * byte lists joined with +, so an expected offset can be added up from the pieces. The throttle
 * test differs in that its steps share one object and depend on their order.
 */
#include "janus/received_media.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevanta::janus {
namespace {

// Takes ints so the tables need no casts; a value above 255 would lose its upper bits.
std::vector<std::byte> bytes(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

// Lets a packet be written as a sum of its parts; the left side is a copy, so shared pieces such
// as csrc stay unchanged.
std::vector<std::byte> operator+(std::vector<std::byte> a, const std::vector<std::byte>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Fixed header: sequence 0x1234, timestamp 0x01020304, SSRC 0x0A0B0C0D; `first` carries V, P, X and CC.
std::vector<std::byte> header(int first, int second = 111) {
  return bytes({first, second, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D});
}

// offset and size are compared only when delivered is true, so rejected packets leave them at 0.
struct AudioCase {
  const char* name;
  std::vector<std::byte> packet;
  bool delivered;
  size_t offset = 0;
  size_t size = 0;
};

// Offsets add up from the header: two CSRCs and a one-word extension give 12 + 8 + 4 + 4 = 28. The
// last byte of a padded packet counts the padding, itself included, so five bytes ending in 2
// leave three. A second byte of 200 or 223 is taken as RTCP, while the marker bit with type 111
// makes 239 and passes as RTP.
TEST(AudioPayload, HeaderParsing) {
  const auto csrc = bytes({0, 0, 0, 1});
  const std::vector<AudioCase> cases = {
      {"plain", header(0x80) + bytes({1, 2, 3}), true, 12, 3},
      {"marker bit and dynamic type", header(0x80, 0x80 | 111) + bytes({1}), true, 12, 1},
      {"header only", header(0x80), false},
      {"RTCP", header(0x80, 200) + bytes({1, 2, 3, 4}), false},
      {"RTCP upper bound", header(0x80, 223) + bytes({1, 2, 3, 4}), false},
      {"version 1", header(0x40) + bytes({1, 2, 3}), false},
      {"too short", bytes({0x80, 111, 0, 1}), false},
      {"two CSRCs and a one-word extension", header(0x92) + csrc + csrc + bytes({0xBE, 0xDE, 0, 1}) +
                                                 bytes({0x10, 0xAA, 0, 0}) + bytes({7, 8, 9, 10, 11}),
       true, 28, 5},
      {"CSRC count beyond the packet", header(0x8F) + bytes({1, 2, 3, 4}), false},
      {"CSRCs fill the packet", header(0x81) + csrc, false},
      {"extension bit without room for its header", header(0x90) + bytes({0xBE, 0xDE}), false},
      {"extension length beyond the packet", header(0x90) + bytes({0xBE, 0xDE, 0xFF, 0xFF, 1, 2, 3, 4}), false},
      {"padding", header(0xA0) + bytes({1, 2, 3, 0, 2}), true, 12, 3},
      {"padding is all that follows the header", header(0xA0) + bytes({1, 2, 3}), false},
      {"padding count larger than the payload", header(0xA0) + bytes({1, 2, 9}), false},
      {"padding count of zero", header(0xA0) + bytes({1, 2, 0}), false},
      {"padding with CSRC and extension", header(0xB1) + csrc + bytes({0xBE, 0xDE, 0, 0}) + bytes({5, 6, 0, 0, 3}),
       true, 20, 2},
  };
  for (const AudioCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto payload = audioPayload(c.packet.data(), c.packet.size());
    // Stops the test on a mismatch, so the lines below never read a payload that was not expected.
    ASSERT_EQ(payload.has_value(), c.delivered);
    if (!payload) continue;
    EXPECT_EQ(payload->offset, c.offset);
    EXPECT_EQ(payload->size, c.size);
    EXPECT_EQ(payload->timestamp, 0x01020304u);
    EXPECT_EQ(payload->sequenceNumber, 0x1234);
  }
}

TEST(AudioPayload, NeverReadsPastTheEnd) {
  // Every prefix of a packet with CSRCs, extension and padding is parsed without reading beyond it
  // (AddressSanitizer builds catch an over-read: the copy has exactly `n` bytes).
  const auto full = header(0xB2) + bytes({0, 0, 0, 1, 0, 0, 0, 2, 0xBE, 0xDE, 0, 1, 0x10, 0xAA, 0, 0, 7, 8, 9, 0, 2});
  // Starts at 0 to cover an empty packet too, whose data() may be null.
  for (size_t n = 0; n <= full.size(); ++n) {
    std::vector<std::byte> prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    const auto payload = audioPayload(prefix.data(), prefix.size());
    if (payload) {
      EXPECT_LE(payload->offset + payload->size, n);
    }
  }
  // Keeps the loop honest, since a parser that refused everything would pass it. All 33 bytes
  // together must parse: the payload starts at 28 and two of the last five bytes are padding.
  EXPECT_TRUE(audioPayload(full.data(), full.size()).has_value());
}

// Payload types count up from 96 in list order, so a case also fixes which codec is seen first. An
// empty list gives a section without any rtpmap.
rtc::Description::Media videoWith(const std::vector<std::string>& codecs) {
  rtc::Description::Media media("video", "0", rtc::Description::Direction::RecvOnly);
  int payloadType = 96;
  for (const auto& name : codecs) media.addRtpMap({payloadType++, name, 90000, "", {}, {}});
  return media;
}

TEST(VideoCodecOf, ChoosesFromRtpmapNames) {
  struct Case {
    std::vector<std::string> codecs;
    VideoCodec codec;
  };
  // H265 wins wherever it stands in the list. Names are compared whole, so "H2650" does not match,
  // and an unknown codec or an empty section falls back to H264.
  for (const Case& c : {Case{{"H264"}, VideoCodec::H264}, Case{{"H265"}, VideoCodec::H265},
                        Case{{"hevc"}, VideoCodec::H265}, Case{{"h265"}, VideoCodec::H265},
                        Case{{"H264", "H265"}, VideoCodec::H265}, Case{{"HEVC", "H264"}, VideoCodec::H265},
                        Case{{"VP8"}, VideoCodec::H264}, Case{{"H2650"}, VideoCodec::H264}, Case{{}, VideoCodec::H264}}) {
    std::string names;
    for (const auto& n : c.codecs) names += n + " ";
    EXPECT_EQ(videoCodecOf(videoWith(c.codecs)), c.codec) << names;
  }
}

// Each fragment case turns on single bits. In 0x7C 0x85 0x88 the first byte is type 28, the second
// has the start bit and type 5, and the top bit of the third marks the first slice, so the answer
// is Slice. With 0x05 the start bit is missing and the answer is None. For H.265, 0x62 shifted
// right by one is 49, and 0x95 is the start bit with type 21.
TEST(StartsKeyFrame, OnlyTheFirstPacketOfAKeyPicture) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    VideoCodec codec;
    KeyStart start;
  } cases[] = {
      {"H.264 SPS alone", {0x67, 0x42, 0xC0}, VideoCodec::H264, KeyStart::ParameterSets},
      {"H.264 STAP-A opening with the SPS", {0x78, 0, 3, 0x67, 0x42, 0xC0, 0, 2, 0x68, 0xCE}, VideoCodec::H264, KeyStart::ParameterSets},
      {"H.264 IDR, first slice", {0x65, 0x88, 0x84}, VideoCodec::H264, KeyStart::Slice},
      {"H.264 IDR, a later slice", {0x65, 0x24, 0x84}, VideoCodec::H264, KeyStart::None},
      {"H.264 FU-A start of an IDR", {0x7C, 0x85, 0x88, 0x84}, VideoCodec::H264, KeyStart::Slice},
      {"H.264 FU-A middle of an IDR", {0x7C, 0x05, 0x88, 0x84}, VideoCodec::H264, KeyStart::None},
      {"H.264 FU-A start of a delta", {0x5C, 0x81, 0x9A, 0x02}, VideoCodec::H264, KeyStart::None},
      {"H.264 PPS alone", {0x68, 0xCE, 0x3C}, VideoCodec::H264, KeyStart::None},
      {"H.264 STAP-A cut short", {0x78, 0, 3, 0x67}, VideoCodec::H264, KeyStart::None},
      {"H.264 FU-A header only", {0x7C, 0x85}, VideoCodec::H264, KeyStart::None},
      {"H.265 VPS", {0x40, 0x01, 0x0C}, VideoCodec::H265, KeyStart::ParameterSets},
      {"H.265 IDR_W_RADL, first slice", {0x26, 0x01, 0xAF}, VideoCodec::H265, KeyStart::Slice},
      {"H.265 CRA, a later slice", {0x2A, 0x01, 0x2F}, VideoCodec::H265, KeyStart::None},
      {"H.265 AP opening with the VPS", {0x60, 0x01, 0, 3, 0x40, 0x01, 0x0C}, VideoCodec::H265, KeyStart::ParameterSets},
      {"H.265 FU start of a CRA", {0x62, 0x01, 0x95, 0xAF}, VideoCodec::H265, KeyStart::Slice},
      {"H.265 FU start of a trailing picture", {0x62, 0x01, 0x81, 0xAF}, VideoCodec::H265, KeyStart::None},
      {"H.265 FU end of an IDR", {0x62, 0x01, 0x53, 0xAF}, VideoCodec::H265, KeyStart::None},
      {"H.265 FU cut short", {0x62, 0x01, 0x95}, VideoCodec::H265, KeyStart::None},
      {"empty", {}, VideoCodec::H264, KeyStart::None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(startsKeyFrame(reinterpret_cast<const std::byte*>(c.payload.data()), c.payload.size(), c.codec), c.start)
        << c.name;
  }
}

// One per 400 ms while the request is unanswered; a key picture that began to arrive answers it.
TEST(KeyframeThrottle, OnePer400MillisecondsUnlessAnswered) {
  // One throttle serves all the steps, so each result depends on the requests let through before
  // it.
  KeyframeThrottle throttle;
  const int64_t ms = 1'000'000;
  struct Step {
    int64_t at;
    uint32_t keyPictures;
    bool allowed;
  };
  // The interval runs from the last request let through: after 450, 849 is 399 ms later and
  // refused, while 850 is exactly 400 and passes. At 900 only 50 ms have gone by, but the count
  // moved from 0 to 1; at 950 it has not moved again, so the request is held back.
  for (const Step& s : {Step{0, 0, true}, Step{100, 0, false}, Step{399, 0, false}, Step{450, 0, true},
                        Step{849, 0, false}, Step{850, 0, true}, Step{900, 1, true}, Step{950, 1, false},
                        Step{1000, 2, true}, Step{5000, 2, true}}) {
    EXPECT_EQ(throttle.allow(s.at * ms, s.keyPictures), s.allowed) << "at " << s.at << " ms";
  }
}

}  // namespace
}  // namespace brevanta::janus
