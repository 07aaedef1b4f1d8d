// Packetizer → depacketizer round trips for both codecs, and what a damaged stream leaves.

#include <gtest/gtest.h>

#include <set>

#include <random>

#include "rtc/byte_io.h"
#include "rtc/h264_rtp_depacketizer.h"
#include "rtc/h264_rtp_packetizer.h"
#include "rtc/h265_rtp_depacketizer.h"
#include "rtc/h265_rtp_packetizer.h"
#include "rtc/rtp.h"
#include "rtc/rtp_depacketizer.h"

namespace brevanta::rtc {
namespace {

constexpr size_t kMaxPayload = 1220;

struct Codec {
  const char* name;
  binary nalHeader;  // a key-frame slice header of the codec
  binary parameterSet;  // a short SPS (H.264) or VPS (H.265)
  binary deltaHeader;   // a delta-picture slice header
  size_t fragmentHeader;
  std::function<std::shared_ptr<RtpPacketizer>(std::shared_ptr<RtpPacketizationConfig>)> packetizer;
  std::function<std::shared_ptr<MediaHandler>()> depacketizer;
};

const Codec kH264{"H264", {byte{0x65}}, {byte{0x67}, byte{0x42}, byte{0xC0}, byte{0x1F}}, {byte{0x41}}, 2,
                  [](auto config) { return std::make_shared<H264RtpPacketizer>(NalSeparator::StartSequence, config); },
                  [] { return std::make_shared<H264RtpDepacketizer>(); }};
const Codec kH265{"H265", {byte{0x26}, byte{0x01}}, {byte{0x40}, byte{0x01}, byte{0x0C}, byte{0x01}}, {byte{0x02}, byte{0x01}}, 3,
                  [](auto config) { return std::make_shared<H265RtpPacketizer>(NalSeparator::StartSequence, config); },
                  [] { return std::make_shared<H265RtpDepacketizer>(); }};

// A NAL unit of `size` bytes with the codec's header (a key slice unless `delta`) and no zero bytes in its
// body, which opens as the first slice of its picture does unless `later`.
binary nalUnit(const Codec& codec, size_t size, uint32_t seed, bool delta = false, bool later = false) {
  std::mt19937 random(seed);
  const binary& header = delta ? codec.deltaHeader : codec.nalHeader;
  binary nal(header.begin(), header.begin() + static_cast<ptrdiff_t>(std::min(size, header.size())));
  if (nal.size() < size) nal.push_back(static_cast<byte>((later ? 0 : 0x80) | (1 + random() % 127)));
  while (nal.size() < size) nal.push_back(static_cast<byte>(1 + random() % 255));
  return nal;
}

// Alternating 3- and 4-byte start codes on input; always 4-byte on output.
binary annexB(const std::vector<binary>& units, bool mixedStartCodes) {
  binary out;
  for (size_t i = 0; i < units.size(); ++i) {
    if (!mixedStartCodes || i % 2 == 0) out.push_back(byte{0});
    out.insert(out.end(), {byte{0}, byte{0}, byte{1}});
    out.insert(out.end(), units[i].begin(), units[i].end());
  }
  return out;
}

message_vector packetize(const Codec& codec, const binary& frame, uint32_t timestamp, uint16_t firstSeq = 65530) {
  auto config = std::make_shared<RtpPacketizationConfig>(0x1234, "cname", 96, 90000);
  config->sequenceNumber = firstSeq;
  auto packetizer = codec.packetizer(config);
  message_vector batch{make_message(binary(frame), Message::Binary, std::make_shared<FrameInfo>(timestamp))};
  packetizer->outgoing(batch, [](message_ptr) {});
  return batch;
}

message_vector depacketize(MediaHandler& depacketizer, message_vector packets) {
  depacketizer.incoming(packets, [](message_ptr) {});
  return packets;
}

class Packetization : public ::testing::TestWithParam<Codec> {};

TEST_P(Packetization, RoundTripsOverFragmentBoundaries) {
  const Codec& codec = GetParam();
  const size_t smallest = codec.nalHeader.size();  // a unit that is only its header
  std::vector<binary> units = {codec.parameterSet, nalUnit(codec, smallest, 1), nalUnit(codec, kMaxPayload, 2),
                               nalUnit(codec, kMaxPayload + 1, 3), nalUnit(codec, 5000, 4)};
  const auto packets = packetize(codec, annexB(units, true), 90000 * 7);

  // One packet each for the first three, FU for the others.
  const size_t chunk = kMaxPayload - codec.fragmentHeader;
  const size_t body = codec.nalHeader.size();
  const size_t expected = 3 + (kMaxPayload + 1 - body + chunk - 1) / chunk + (5000 - body + chunk - 1) / chunk;
  ASSERT_EQ(packets.size(), expected);
  uint16_t seq = 65530;
  for (size_t i = 0; i < packets.size(); ++i) {
    auto view = parseRtp(*packets[i]);
    ASSERT_TRUE(view);
    EXPECT_LE(view->payloadSize, kMaxPayload);
    EXPECT_EQ(view->marker, i + 1 == packets.size());
    EXPECT_EQ(view->sequenceNumber, seq++);  // wraps through 0
    EXPECT_EQ(view->timestamp, 90000u * 7);
    EXPECT_EQ(view->ssrc, 0x1234u);
  }

  auto depacketizer = codec.depacketizer();
  auto frames = depacketize(*depacketizer, packets);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(binary(*frames[0]), annexB(units, false));
  ASSERT_TRUE(frames[0]->frameInfo);
  EXPECT_EQ(frames[0]->frameInfo->timestamp, 90000u * 7);
}

TEST_P(Packetization, AFrameMissingAPacketNeverComesOut) {
  const Codec& codec = GetParam();
  const binary small = nalUnit(codec, 40, 5);
  const binary big = nalUnit(codec, 5000, 6, false, true);  // five fragments
  const binary tail = nalUnit(codec, 30, 7, false, true);
  const auto z = packetize(codec, annexB({codec.parameterSet}, false), 1000, 99);
  const auto a = packetize(codec, annexB({small, big, tail}, false), 3000, 100);
  const auto b = packetize(codec, annexB({nalUnit(codec, 30, 7)}, false), 6000, 107);
  const auto c = packetize(codec, annexB({small}, false), 9000, 108);
  ASSERT_EQ(a.size(), 7u);

  // After a whole frame Z, A loses one packet; B and C, key pictures, arrive whole and show. Without its
  // last packet A's end is unknown, but B's first packet opens an access unit; only then the lost packet
  // may have been B's own parameter sets, so B does not show, and C, which follows it, does.
  struct Case {
    const char* name;
    size_t lost;
    std::vector<uint32_t> timestamps;
  } cases[] = {{"nothing", 99, {1000, 3000, 6000, 9000}},
               {"single unit", 0, {1000, 6000, 9000}},
               {"first fragment", 1, {1000, 6000, 9000}},
               {"middle fragment", 3, {1000, 6000, 9000}},
               {"last fragment", 5, {1000, 6000, 9000}},
               {"last packet, with the marker", 6, {1000, 9000}}};
  for (const auto& k : cases) {
    message_vector received(z.begin(), z.end());
    for (size_t i = 0; i < a.size(); ++i) {
      if (i != k.lost) received.push_back(a[i]);
    }
    received.insert(received.end(), b.begin(), b.end());
    received.insert(received.end(), c.begin(), c.end());
    auto depacketizer = codec.depacketizer();
    std::vector<uint32_t> timestamps;
    for (const auto& frame : depacketize(*depacketizer, received)) timestamps.push_back(frame->frameInfo->timestamp);
    EXPECT_EQ(timestamps, k.timestamps) << k.name;
  }

  // A hole between two frames that both end with their marker takes the second one when it is a delta.
  const auto d = packetize(codec, annexB({nalUnit(codec, 40, 8, true)}, false), 9000, 108);
  auto depacketizer = codec.depacketizer();
  message_vector received(z.begin(), z.end());
  received.insert(received.end(), a.begin(), a.end());
  received.insert(received.end(), d.begin(), d.end());  // B lost whole
  const auto frames = depacketize(*depacketizer, received);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1]->frameInfo->timestamp, 3000u);
  // It lost nothing of its own: it goes for what it would predict from.
  EXPECT_EQ(static_cast<RtpDepacketizer&>(*depacketizer).incompleteFrames(), 0u);
  EXPECT_EQ(static_cast<RtpDepacketizer&>(*depacketizer).dependentFrames(), 1u);
}

// Nothing before the first frame says whether it lost its beginning, and a delta picture has nothing to
// predict from: the stream's pictures begin at a key picture that opens an access unit.
TEST_P(Packetization, PicturesBeginAtAKeyPicture) {
  const Codec& codec = GetParam();
  binary firstSlice = nalUnit(codec, 3000, 10);
  firstSlice[codec.nalHeader.size()] = byte{0x80};  // first_mb_in_slice 0 / first slice segment
  binary laterSlice = firstSlice;
  laterSlice[codec.nalHeader.size()] = byte{0x40};
  struct Case {
    const char* name;
    binary unit;
    bool comesOut;
  } cases[] = {{"parameter set alone (no picture)", codec.parameterSet, true},
               {"first slice, fragmented", firstSlice, true},
               {"first slice, whole", binary(firstSlice.begin(), firstSlice.begin() + 40), true},
               {"a later slice", laterSlice, false},
               {"a delta picture's first slice", nalUnit(codec, 300, 11, true), false}};
  for (const auto& k : cases) {
    auto depacketizer = codec.depacketizer();
    auto frames = depacketize(*depacketizer, packetize(codec, annexB({k.unit}, false), 3000, 50));
    auto next = depacketize(*depacketizer, packetize(codec, annexB({laterSlice}, false), 6000, 50 + 3));
    EXPECT_EQ(frames.size(), k.comesOut ? 1u : 0u) << k.name;
  }
}

TEST_P(Packetization, FramesSplitOnTimestampAndMarkerAndReorderWithin) {
  const Codec& codec = GetParam();
  auto first = packetize(codec, annexB({codec.parameterSet, nalUnit(codec, 3000, 8)}, false), 100, 10);
  auto second = packetize(codec, annexB({nalUnit(codec, 50, 9)}, false), 200, 14);
  ASSERT_EQ(first.size(), 4u);
  // Without its marker the first frame ends when the second timestamp shows up.
  auto unmarked = make_message(first[3]->begin(), first[3]->end());
  (*unmarked)[1] = static_cast<byte>(u8(unmarked->data() + 1) & 0x7F);
  auto depacketizer = codec.depacketizer();
  auto frames = depacketize(*depacketizer, {first[1], first[0], unmarked, first[2], second[0]});
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]->frameInfo->timestamp, 100u);
  EXPECT_EQ(frames[0]->size(), 4u + codec.parameterSet.size() + 4u + 3000u);
  EXPECT_EQ(frames[1]->frameInfo->timestamp, 200u);
}

INSTANTIATE_TEST_SUITE_P(Rtp, Packetization, ::testing::Values(kH264, kH265),
                         [](const auto& info) { return std::string(info.param.name); });

binary rtpPacket(uint16_t seq, uint32_t timestamp, bool marker, const binary& payload, uint8_t padding = 0) {
  RtpHeader header;
  header.sequenceNumber = seq;
  header.timestamp = timestamp;
  header.marker = marker;
  header.payloadType = 96;
  header.extensions = {{1, binary(3, byte{9})}};
  return writeRtp(header, payload.data(), payload.size(), padding);
}

TEST(Depacketizer, AggregationPacketsOfBothCodecs) {
  struct Case {
    const char* name;
    std::shared_ptr<MediaHandler> depacketizer;
    binary payload;
    binary frame;
  } cases[] = {
      {"STAP-A", std::make_shared<H264RtpDepacketizer>(),
       {byte{24}, byte{0}, byte{2}, byte{0x67}, byte{1}, byte{0}, byte{1}, byte{0x68}},
       {byte{0}, byte{0}, byte{0}, byte{1}, byte{0x67}, byte{1}, byte{0}, byte{0}, byte{0}, byte{1}, byte{0x68}}},
      {"STAP-A with a length past the end keeps what came before", std::make_shared<H264RtpDepacketizer>(),
       {byte{24}, byte{0}, byte{1}, byte{0x67}, byte{0}, byte{9}, byte{0x68}},
       {byte{0}, byte{0}, byte{0}, byte{1}, byte{0x67}}},
      {"AP", std::make_shared<H265RtpDepacketizer>(),
       {byte{48 << 1}, byte{1}, byte{0}, byte{2}, byte{0x40}, byte{1}, byte{0}, byte{3}, byte{0x42}, byte{1}, byte{7}},
       {byte{0}, byte{0}, byte{0}, byte{1}, byte{0x40}, byte{1}, byte{0}, byte{0}, byte{0}, byte{1}, byte{0x42}, byte{1}, byte{7}}},
      {"PACI is skipped", std::make_shared<H265RtpDepacketizer>(), {byte{50 << 1}, byte{1}, byte{0}, byte{0}}, {}},
  };
  for (const auto& c : cases) {
    message_vector batch{make_message(rtpPacket(1, 5, true, c.payload, 4))};
    batch.push_back(make_message(8, Message::Control));  // RTCP passes through
    c.depacketizer->incoming(batch, [](message_ptr) {});
    if (c.frame.empty()) {
      ASSERT_EQ(batch.size(), 1u) << c.name;
      EXPECT_EQ(batch[0]->type, Message::Control);
      continue;
    }
    ASSERT_EQ(batch.size(), 2u) << c.name;
    EXPECT_EQ(binary(*batch[0]), c.frame) << c.name;
    EXPECT_EQ(batch[1]->type, Message::Control);
  }
}

TEST(Packetizer, PlainPacketizerMakesOnePacketPerMessage) {
  auto config = std::make_shared<RtpPacketizationConfig>(77, "audio", 111, 48000);
  config->sequenceNumber = 5;
  RtpPacketizer packetizer(config);
  message_vector batch{make_message(binary(60, byte{3}), Message::Binary, std::make_shared<FrameInfo>(960)),
                       make_message(4, Message::Control),
                       make_message(binary(70, byte{4}), Message::Binary, std::make_shared<FrameInfo>(1920))};
  packetizer.outgoing(batch, [](message_ptr) {});
  ASSERT_EQ(batch.size(), 3u);
  auto a = parseRtp(*batch[0]);
  auto b = parseRtp(*batch[2]);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(batch[1]->type, Message::Control);
  EXPECT_EQ(a->payloadType, 111);
  EXPECT_EQ(a->timestamp, 960u);
  EXPECT_EQ(a->payloadSize, 60u);
  EXPECT_TRUE(a->marker);
  EXPECT_EQ(b->sequenceNumber, 6);
  EXPECT_EQ(b->timestamp, 1920u);
}

TEST(Depacketizer, AFrameThatNeverEndsIsDroppedAtItsBound) {
  // A sender that never sets the marker nor moves its timestamp must not grow the frame forever.
  H264RtpDepacketizer depacketizer;
  const binary slice = {byte{0x41}, byte{0x9A}, byte{0x02}};
  message_vector frames;
  for (uint16_t seq = 0; seq < 9000; ++seq) {
    message_vector batch{make_message(rtpPacket(seq, 1000, false, slice))};
    depacketizer.incoming(batch, [](message_ptr) {});
    frames.insert(frames.end(), batch.begin(), batch.end());
  }
  EXPECT_TRUE(frames.empty());
  // The oversized frame is gone; the stream goes on from the next key picture.
  const binary idr = {byte{0x65}, byte{0x88}, byte{0x84}};
  message_vector next{make_message(rtpPacket(9000, 4000, true, idr))};
  depacketizer.incoming(next, [](message_ptr) {});
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0]->frameInfo->timestamp, 4000u);
  EXPECT_EQ(next[0]->size(), 4u + idr.size());
}

// Frames are listed by (first sequence number, packets, timestamp, key): `lost` numbers never arrive.
TEST(Depacketizer, AfterAHoleOnlyAWholeKeyPictureGoesOn) {
  struct Frame {
    uint16_t first;
    int packets;
    uint32_t timestamp;
    bool key;
  };
  // A key picture: its parameter sets (SPS and PPS in one aggregate), its IDR's first slice, a later slice.
  const std::vector<Frame> stream = {{10, 3, 100, true},  {13, 2, 200, false}, {15, 2, 300, false},
                                     {17, 1, 400, false}, {18, 3, 500, true},  {21, 1, 600, false}};
  struct Case {
    const char* name;
    std::set<uint16_t> lost;
    std::vector<uint32_t> delivered;
  } cases[] = {
      {"nothing lost", {}, {100, 200, 300, 400, 500, 600}},
      {"a hole drops its frame and every frame up to the next key picture", {14}, {100, 500, 600}},
      {"a key picture right after a hole still shows", {17}, {100, 200, 300, 500, 600}},
      {"a key picture that lost its parameter sets does not, nor what follows it", {14, 18}, {100}},
      {"nor one that lost its first slice", {14, 19}, {100}},
      {"a lost key picture leaves nothing to show", {10, 11}, {500, 600}},
  };
  const binary parameterSets = {byte{0x78}, byte{0}, byte{2}, byte{0x67}, byte{0x42}, byte{0}, byte{2},
                                byte{0x68}, byte{0xCE}};
  for (const auto& c : cases) {
    H264RtpDepacketizer depacketizer;
    std::vector<uint32_t> delivered;
    for (const auto& f : stream) {
      for (int i = 0; i < f.packets; ++i) {
        const auto seq = static_cast<uint16_t>(f.first + i);
        if (c.lost.count(seq)) continue;
        // Slices open with their picture's first, then a later one.
        const int slice = f.key ? i - 1 : i;
        const uint8_t type = f.key ? 0x65 : 0x41;
        const binary payload = slice < 0 ? parameterSets
                                         : binary{byte{type}, byte{static_cast<uint8_t>(slice == 0 ? 0x88 : 0x24)}, byte{0x84}};
        message_vector batch{make_message(rtpPacket(seq, f.timestamp, i == f.packets - 1, payload))};
        depacketizer.incoming(batch, [](message_ptr) {});
        for (const auto& m : batch) delivered.push_back(m->frameInfo->timestamp);
      }
    }
    EXPECT_EQ(delivered, c.delivered) << c.name;
  }
}

}  // namespace
}  // namespace brevanta::rtc
