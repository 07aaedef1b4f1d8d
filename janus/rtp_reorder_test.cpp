#include "janus/rtp_reorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "janus/log.h"
#include "janus/received_media.h"
#include "rtc/byte_io.h"
#include "rtc/rtcp.h"
#include "tests/fixtures/child_process.h"

namespace brevanta::janus {
namespace {

constexpr uint32_t kSsrc = 0x11223344;

rtc::message_ptr rtpPacket(uint16_t seq) {
  auto packet = rtc::make_message(16);
  rtc::put8(packet->data(), 0x80);
  rtc::put8(packet->data() + 1, 96);
  rtc::put16(packet->data() + 2, seq);
  rtc::put32(packet->data() + 4, 1000u * seq);
  rtc::put32(packet->data() + 8, kSsrc);
  return packet;
}

uint16_t seqOf(const rtc::message_ptr& packet) { return rtc::be16(packet->data() + 2); }

// One reorder on a fake clock; records what it delivers and every NACK it sends.
struct Harness {
  FakeClock clock;
  RtpReorder reorder{clock};
  int64_t origin = clock.nowNanos();
  std::vector<rtc::message_ptr> sent;

  Harness() { EXPECT_EQ(linkDropPercent(), 0) << "run these tests without BREVANTA_LINK_DROP_PCT"; }

  void at(int64_t ms) {
    clock.advance(std::chrono::nanoseconds(origin + ms * 1'000'000 - clock.nowNanos()));
  }
  std::vector<uint16_t> feed(const std::vector<uint16_t>& seqs) {
    std::vector<uint16_t> delivered;
    for (uint16_t seq : seqs) {
      rtc::message_vector batch{rtpPacket(seq)};
      reorder.incoming(batch, [this](rtc::message_ptr m) { sent.push_back(std::move(m)); });
      for (const auto& m : batch) delivered.push_back(seqOf(m));
    }
    return delivered;
  }
  // The lost numbers named by each NACK sent since the last call.
  std::vector<std::vector<uint16_t>> takeNacks() {
    std::vector<std::vector<uint16_t>> nacks;
    for (const auto& m : sent) {
      EXPECT_EQ(m->type, rtc::Message::Control);
      for (const auto& packet : rtc::parseRtcp(*m)) {
        const auto* nack = std::get_if<rtc::RtcpNack>(&packet);
        EXPECT_NE(nack, nullptr);
        if (!nack) continue;
        EXPECT_EQ(nack->senderSsrc, 1u);
        EXPECT_EQ(nack->mediaSsrc, kSsrc);
        nacks.push_back(nack->lostSequenceNumbers());
      }
    }
    sent.clear();
    return nacks;
  }
};

std::vector<uint16_t> range(uint16_t from, uint16_t to) {  // inclusive, wrapping
  std::vector<uint16_t> seqs;
  for (uint16_t s = from;; ++s) {
    seqs.push_back(s);
    if (s == to) break;
  }
  return seqs;
}

struct OrderCase {
  const char* name;
  std::vector<uint16_t> arrivals;
  std::vector<uint16_t> delivered;
  RtpReorder::Statistics stats;
  bool keyframeNeeded = false;
};

class RtpReorderOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(RtpReorderOrder, DeliversInSequenceOrder) {
  const OrderCase& c = GetParam();
  Harness h;
  EXPECT_EQ(h.feed(c.arrivals), c.delivered);
  const auto s = h.reorder.statistics();
  EXPECT_EQ(s.received, c.stats.received);
  EXPECT_EQ(s.outOfOrder, c.stats.outOfOrder);
  EXPECT_EQ(s.givenUp, c.stats.givenUp);
  EXPECT_EQ(s.late, c.stats.late);
  EXPECT_EQ(s.askedAgain, 0u);  // all at one instant: nothing is due yet
  EXPECT_EQ(h.reorder.keyframeNeeded.load(), c.keyframeNeeded);
}

std::vector<uint16_t> concat(std::vector<uint16_t> a, const std::vector<uint16_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RtpReorderOrder,
    ::testing::Values(
        OrderCase{"InOrder", {5, 6, 7, 8}, {5, 6, 7, 8}, {4, 0, 0, 0, 0}},
        OrderCase{"OneSwap", {10, 12, 11}, {10, 11, 12}, {3, 1, 0, 0, 0}},
        OrderCase{"OneBehindIsLate", {10, 11, 10}, {10, 11}, {3, 0, 0, 0, 1}},
        OrderCase{"DuplicateOfWaitingPacket", {10, 12, 12, 11}, {10, 11, 12}, {4, 1, 0, 0, 0}},
        OrderCase{"DuplicateOfDeliveredPacket", {10, 11, 11}, {10, 11}, {3, 0, 0, 0, 1}},
        OrderCase{"WrapInOrder", {65534, 65535, 0, 1}, {65534, 65535, 0, 1}, {4, 0, 0, 0, 0}},
        OrderCase{"WrapReordered", {65534, 0, 65535, 1}, {65534, 65535, 0, 1}, {4, 1, 0, 0, 0}},
        OrderCase{"WaitsAcrossWrap", {65533, 1, 0, 65535}, {65533}, {4, 3, 0, 0, 0}},
        // 3000 ahead still counts as a gap; 3001 ahead is a new start, delivered at once.
        OrderCase{"JumpOf3000Waits", {10, 3010}, {10}, {2, 1, 0, 0, 0}},
        OrderCase{"JumpOf3001Restarts", {10, 3012, 3013}, {10, 3012, 3013}, {3, 0, 0, 0, 0}},
        OrderCase{"JumpBackwardsRestarts", {5000, 1000, 1001}, {5000, 1000, 1001}, {3, 0, 0, 0, 0}},
        OrderCase{"JumpDiscardsWaitingPackets", {10, 12, 3100, 3101, 3102}, {10, 3100, 3101, 3102},
                  {5, 1, 0, 0, 0}},
        OrderCase{"JumpAcrossWrap", {65000, 4465}, {65000, 4465}, {2, 0, 0, 0, 0}},
        // 901 packets waiting behind one gap: given up at once, whatever the gap's age.
        OrderCase{"NineHundredWait", concat({0}, range(2, 901)), {0}, {901, 900, 0, 0, 0}},
        OrderCase{"NineHundredOneGiveUp", concat({0}, range(2, 902)), concat({0}, range(2, 902)),
                  {902, 901, 0, 1, 0}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RtpReorder, OtherMessagesPassInTheirPlace) {
  Harness h;
  auto control = rtc::make_message(8, rtc::Message::Control);
  auto rtcpBytes = rtc::makeRtcpMessage({rtc::RtcpPli{1, kSsrc}});
  rtcpBytes->type = rtc::Message::Binary;  // RTCP that arrived as plain bytes
  auto shortOne = rtc::make_message(11);
  rtc::put8(shortOne->data(), 0x80);
  auto p10 = rtpPacket(10), p11 = rtpPacket(11), p12 = rtpPacket(12);
  rtc::message_vector batch{p10, control, p12, rtcpBytes, shortOne, p11};
  h.reorder.incoming(batch, [](rtc::message_ptr) {});
  const rtc::message_vector expected{p10, control, rtcpBytes, shortOne, p11, p12};
  EXPECT_EQ(batch, expected);
  EXPECT_EQ(h.reorder.statistics().received, 3u);
}

TEST(RtpReorder, OtherMessagesPassBeforeTheFirstPacket) {
  Harness h;
  auto control = rtc::make_message(8, rtc::Message::Control);
  rtc::message_vector batch{control};
  h.reorder.incoming(batch, [](rtc::message_ptr) {});
  EXPECT_EQ(batch, rtc::message_vector{control});
}

TEST(RtpReorder, NackTimingAndAskLimit) {
  Harness h;
  h.at(0);
  h.feed({10, 12});  // 11 found missing now
  h.at(19);
  h.feed({13});
  EXPECT_TRUE(h.takeNacks().empty()) << "asked before 20 ms";

  // A packet every 5 ms: 11 is named at 20 ms, then every 30 ms, ten times in all before the give-up.
  std::vector<int64_t> askedAt;
  uint16_t next = 14;
  for (int64_t ms = 20; ms <= 300; ms += 5) {
    h.at(ms);
    h.feed({next++});
    for (const auto& nack : h.takeNacks()) {
      EXPECT_EQ(nack, std::vector<uint16_t>{11});
      askedAt.push_back(ms);
    }
  }
  EXPECT_EQ(askedAt, (std::vector<int64_t>{20, 50, 80, 110, 140, 170, 200, 230, 260, 290}));
  EXPECT_EQ(h.reorder.statistics().askedAgain, 10u);
  EXPECT_EQ(h.reorder.statistics().givenUp, 0u) << "gave up before 301 ms";
  // No repair seen yet: the key frame was asked for 150 ms after the first NACK went unanswered.
  EXPECT_TRUE(h.reorder.keyframeNeeded.exchange(false));

  h.at(301);
  auto delivered = h.feed({next});
  EXPECT_EQ(delivered, range(12, next));
  EXPECT_TRUE(h.reorder.keyframeNeeded.load());
  EXPECT_EQ(h.reorder.statistics().givenUp, 1u);

  // The retransmission that comes after the give-up is late.
  EXPECT_TRUE(h.feed({11}).empty());
  EXPECT_EQ(h.reorder.statistics().late, 1u);
}

TEST(RtpReorder, RecoveredPacketEndsTheAsking) {
  Harness h;
  h.at(0);
  h.feed({10, 12});
  h.at(20);
  h.feed({13});
  EXPECT_EQ(h.takeNacks().size(), 1u);
  EXPECT_EQ(h.feed({11}), (std::vector<uint16_t>{11, 12, 13}));
  h.at(400);
  EXPECT_EQ(h.feed({14}), std::vector<uint16_t>{14});
  EXPECT_TRUE(h.takeNacks().empty());
  EXPECT_FALSE(h.reorder.keyframeNeeded.load());
}

// The key frame is asked for once a NACK has gone unanswered four times as long as repairs have been
// taking (within 50-250 ms), through the listener and outside the reorder's lock.
TEST(RtpReorder, OverdueRetransmissionAsksForTheKeyFrameEarly) {
  struct Case {
    const char* name;
    int64_t repairMs;   // how long the first gap's repair took after its NACK
    int64_t expectMs;   // when the second gap's key request comes, after its first NACK
  } cases[] = {{"a fast path floors at 50 ms", 3, 50}, {"four repair times", 40, 160}, {"a slow path caps at 250", 90, 250}};
  for (const auto& c : cases) {
    Harness h;
    int heard = 0;
    h.reorder.setKeyframeListener([&] {
      h.reorder.statistics();  // takes the reorder's lock: must not be held here
      ++heard;
    });
    h.at(0);
    h.feed({10, 12});
    h.at(20);
    h.feed({13});  // NACK for 11
    h.at(20 + c.repairMs);
    h.feed({11});
    h.feed({15});  // 14 missing from now
    h.at(20 + c.repairMs + 20);
    const int64_t firstAsk = 20 + c.repairMs + 20;
    uint16_t next = 16;
    h.feed({next++});  // NACK for 14
    int64_t askedAt = -1;
    for (int64_t ms = firstAsk + 1; ms < firstAsk + 270 && askedAt < 0; ++ms) {
      h.at(ms);
      h.feed({next++});
      if (heard) askedAt = ms - firstAsk;
    }
    EXPECT_NEAR(static_cast<double>(askedAt), static_cast<double>(c.expectMs), 2.0) << c.name;
    EXPECT_EQ(heard, 1) << c.name;
    EXPECT_TRUE(h.reorder.keyframeNeeded.load()) << c.name;
    EXPECT_EQ(h.reorder.statistics().givenUp, 0u) << c.name;
  }
}

// A repair that only a second round of NACKs brings (a retransmission lost too, sent again 200 ms on) does
// not teach the reorder to wait that long: what repairs take is the median of the latest ones.
TEST(RtpReorder, LateRepairsDoNotDelayTheKeyRequest) {
  Harness h;
  int heard = 0;
  h.reorder.setKeyframeListener([&] { ++heard; });
  uint16_t seq = 10;
  int64_t t = 0;
  h.at(t);
  h.feed({seq++});
  for (int i = 0; i < 12; ++i) {
    const uint16_t lost = seq++;
    h.at(t += 10);
    h.feed({seq++});  // `lost` found missing
    h.at(t += 20);
    h.feed({seq++});  // NACKed
    h.at(t += i % 3 == 2 ? 200 : 3);
    h.feed({lost});
  }
  heard = 0;
  ++seq;  // lost for good
  h.at(t += 10);
  h.feed({seq++});
  h.at(t += 20);
  h.feed({seq++});  // NACKed at t
  const int64_t firstAsk = t;
  int64_t askedAt = -1;
  for (int64_t ms = firstAsk + 1; ms < firstAsk + 260 && askedAt < 0; ++ms) {
    h.at(ms);
    h.feed({seq++});
    if (heard) askedAt = ms - firstAsk;
  }
  EXPECT_EQ(askedAt, RtpReorder::kStaleFloorNanos / 1'000'000);
}

// H.264 packets of one test stream: `kind` 'P' a one-packet delta picture, 'S' the SPS opening a key
// picture, 'I' a slice of it; `marker` ends a picture.
rtc::message_ptr h264Packet(uint16_t seq, char kind, bool marker) {
  auto packet = rtpPacket(seq);
  rtc::put8(packet->data() + 1, static_cast<uint8_t>(96 | (marker ? 0x80 : 0)));
  const uint8_t payload[] = {static_cast<uint8_t>(kind == 'S' ? 0x67 : kind == 'I' ? 0x65 : 0x41), 0x88, 0x84, 0x00};
  std::memcpy(packet->data() + 12, payload, sizeof payload);
  return packet;
}

TEST(RtpReorder, WholeKeyPictureBehindALostPacketIsDeliveredAtOnce) {
  // 10 P | 11 P lost | 12 P | 13 S, 14 I, 15 I (marker) | 16 P. 11 is NACKed at 20 ms and deemed lost
  // at 170 (no repair seen yet); the last packet comes at `lastAt`.
  struct Case {
    const char* name;
    bool knowsKeyPictures;
    std::vector<uint16_t> arrivals;
    int64_t lastAt;
    std::vector<uint16_t> delivered;
    bool asked;
  } cases[] = {
      {"whole key picture", true, {10, 12, 13, 14, 15, 16}, 200, {10, 13, 14, 15, 16}, false},
      {"a young gap is still waited for", true, {10, 12, 13, 14, 15, 16}, 100, {10}, false},
      // Its missing slice was asked for at once, at 20 ms, and is overdue: the next key frame is wanted.
      {"key picture still missing a slice", true, {10, 12, 13, 15, 16}, 200, {10}, true},
      {"key picture not yet ended", true, {10, 12, 13, 14}, 200, {10}, false},
      {"no key-picture test", false, {10, 12, 13, 14, 15, 16}, 200, {10}, true},
  };
  const std::map<uint16_t, std::pair<char, bool>> stream = {{10, {'P', true}}, {11, {'P', true}}, {12, {'P', true}},
                                                            {13, {'S', false}}, {14, {'I', false}},
                                                            {15, {'I', true}},  {16, {'P', true}}};
  for (const auto& c : cases) {
    FakeClock clock;
    RtpReorder::KeyFrameStart test;
    if (c.knowsKeyPictures) {
      test = [](const std::byte* payload, size_t size) {
        return size > 0 && (static_cast<uint8_t>(payload[0]) & 0x1F) == 7 ? KeyStart::ParameterSets : KeyStart::None;
      };
    }
    RtpReorder reorder(clock, test);
    std::vector<uint16_t> delivered;
    for (uint16_t seq : c.arrivals) {
      if (seq == 13) clock.advance(std::chrono::milliseconds(20));
      if (seq == c.arrivals.back()) clock.advance(std::chrono::milliseconds(c.lastAt - 20));
      const auto [kind, marker] = stream.at(seq);
      rtc::message_vector batch{h264Packet(seq, kind, marker)};
      reorder.incoming(batch, [](rtc::message_ptr) {});
      for (const auto& m : batch) delivered.push_back(seqOf(m));
    }
    EXPECT_EQ(delivered, c.delivered) << c.name;
    const bool skipped = delivered.size() > 1;
    EXPECT_EQ(reorder.statistics().skippedToKey, skipped ? 2u : 0u) << c.name << ": 11 lost, 12 dropped";
    EXPECT_EQ(reorder.packetsAbandoned.load(), skipped ? 2u : 0u) << c.name;
    EXPECT_EQ(reorder.statistics().givenUp, 0u) << c.name;
    EXPECT_EQ(reorder.keyframeNeeded.load(), c.asked) << c.name;
  }
}

TEST(RtpReorder, EachKeyPictureIsSeenOnceHoweverManyPacketsBeginIt) {
  FakeClock clock;
  RtpReorder reorder(clock, [](const std::byte* payload, size_t size) {
    const int type = size > 0 ? static_cast<uint8_t>(payload[0]) & 0x1F : 0;
    return type == 7 ? KeyStart::ParameterSets : type == 5 ? KeyStart::Slice : KeyStart::None;
  });
  // A parameter set and two slices open each key picture; the second one loses its parameter set, and a
  // copy of a slice arrives twice.
  const struct {
    uint16_t seq;
    char kind;
    uint32_t timestamp;
  } packets[] = {{10, 'S', 3000}, {11, 'I', 3000}, {12, 'I', 3000}, {13, 'P', 6000},
                 {15, 'I', 9000}, {16, 'I', 9000}, {16, 'I', 9000}, {17, 'P', 12000}};
  for (const auto& p : packets) {
    auto packet = h264Packet(p.seq, p.kind, true);
    rtc::put32(packet->data() + 4, p.timestamp);
    rtc::message_vector batch{packet};
    reorder.incoming(batch, [](rtc::message_ptr) {});
  }
  EXPECT_EQ(reorder.keyPicturesSeen.load(), 2u);
}

// 10 P | 11 lost | 12 P | 13 S, 14 lost, 15 I | 16 P, all at once: the key picture's hole is asked for at
// once, the other one 20 ms later as usual.
TEST(RtpReorder, AKeyPicturesMissingPacketsAreAskedForAtOnce) {
  Harness plain;
  FakeClock& clock = plain.clock;
  RtpReorder reorder(clock, [](const std::byte* payload, size_t size) {
    return size > 0 && (static_cast<uint8_t>(payload[0]) & 0x1F) == 7 ? KeyStart::ParameterSets : KeyStart::None;
  });
  std::vector<rtc::message_ptr> sent;
  auto feed = [&](uint16_t seq, char kind, bool marker) {
    auto packet = h264Packet(seq, kind, marker);
    if (seq >= 13 && seq <= 15) rtc::put32(packet->data() + 4, 13'000);  // one picture
    rtc::message_vector batch{packet};
    reorder.incoming(batch, [&](rtc::message_ptr m) { sent.push_back(std::move(m)); });
  };
  auto named = [&] {
    std::vector<uint16_t> numbers;
    for (const auto& m : sent) {
      for (const auto& packet : rtc::parseRtcp(*m)) {
        if (const auto* nack = std::get_if<rtc::RtcpNack>(&packet)) {
          for (uint16_t n : nack->lostSequenceNumbers()) numbers.push_back(n);
        }
      }
    }
    sent.clear();
    return numbers;
  };
  feed(10, 'P', true);
  feed(12, 'P', true);
  feed(13, 'S', false);
  feed(15, 'I', true);
  EXPECT_EQ(named(), std::vector<uint16_t>{14});
  clock.advance(std::chrono::milliseconds(20));
  feed(16, 'P', true);
  EXPECT_EQ(named(), std::vector<uint16_t>{11});
}

// Packets of one H.264 test stream, fed at given times: payload bytes behind a header with the given
// timestamp and marker; a key start is an SPS or the first slice of an IDR picture, as received media reads.
struct Stream {
  FakeClock clock;
  int64_t origin = clock.nowNanos();
  RtpReorder reorder{clock, [](const std::byte* payload, size_t size) {
                       return startsKeyFrame(payload, size, VideoCodec::H264);
                     }};
  std::vector<uint16_t> delivered;
  std::vector<int64_t> asks;
  int64_t now = 0;

  void feed(int64_t ms, uint16_t seq, uint32_t timestamp, std::vector<uint8_t> payload, bool marker) {
    now = ms;
    clock.advance(std::chrono::nanoseconds(origin + ms * 1'000'000 - clock.nowNanos()));
    auto packet = rtc::make_message(12 + payload.size());
    rtc::put8(packet->data(), 0x80);
    rtc::put8(packet->data() + 1, static_cast<uint8_t>(96 | (marker ? 0x80 : 0)));
    rtc::put16(packet->data() + 2, seq);
    rtc::put32(packet->data() + 4, timestamp);
    rtc::put32(packet->data() + 8, kSsrc);
    std::memcpy(packet->data() + 12, payload.data(), payload.size());
    rtc::message_vector batch{packet};
    reorder.incoming(batch, [](rtc::message_ptr) {});
    for (const auto& m : batch) delivered.push_back(seqOf(m));
    if (reorder.keyframeNeeded.exchange(false)) asks.push_back(ms);
  }
};
const std::vector<uint8_t> kDelta = {0x41, 0x9A, 0x00};
const std::vector<uint8_t> kSps = {0x67, 0x4D, 0x00};
const std::vector<uint8_t> kPps = {0x68, 0xEE, 0x00};
const std::vector<uint8_t> kIdrFirst = {0x65, 0x88, 0x00};  // first_mb_in_slice 0
const std::vector<uint8_t> kIdrNext = {0x65, 0x08, 0x00};   // a later slice of the same picture

// 10 a delta picture | 11 lost | a delta picture every 10 ms | at `keyAt` a key picture whose second slice is
// lost | a delta picture every 10 ms for another 200 ms. 11 is found missing at 10 ms, NACKed at 30, overdue at
// 180 and given up from 311 on (at the first packet after); the key picture's lost slice is NACKed at once and
// overdue 150 ms after it arrived.
void feedAKeyPictureBehindALoss(Stream& s, int64_t keyAt) {
  uint16_t seq = 10;
  s.feed(0, seq++, 1000, kDelta, true);
  ++seq;
  for (int64_t ms = 10; ms < keyAt; ms += 10) s.feed(ms, seq++, 1000 + 30 * ms, kDelta, true);
  s.feed(keyAt, seq++, 9000, kSps, false);
  s.feed(keyAt, seq++, 9000, kIdrFirst, false);
  ++seq;
  s.feed(keyAt, seq++, 9000, kIdrNext, true);
  for (int64_t ms = keyAt + 10; ms <= keyAt + 200; ms += 10) s.feed(ms, seq++, 9000 + 30 * ms, kDelta, true);
}

// A key picture on its way behind a lost packet makes asking moot, but only while it may come whole: its
// own lost packet, once overdue, asks for the next one, long before the first loss is given up.
TEST(RtpReorder, ABrokenKeyPictureOnItsWayIsAskedForWhenItsOwnLossIsOverdue) {
  Stream s;
  feedAKeyPictureBehindALoss(s, 100);
  EXPECT_EQ(s.asks, std::vector<int64_t>{250});
  EXPECT_EQ(s.delivered, std::vector<uint16_t>{10});
}

// The same at a give-up: a key picture on its way behind the given-up gap makes asking moot while it may
// still come whole, so a loss that lasts does not draw a key picture a frame. 11 is overdue before the key
// picture begins (at 180), given up at 320 with the key picture behind it, whose own loss is overdue at 400.
TEST(RtpReorder, AGiveUpBeforeAKeyPictureOnItsWayAsksNothing) {
  Stream s;
  feedAKeyPictureBehindALoss(s, 250);
  EXPECT_EQ(s.asks, (std::vector<int64_t>{180, 400}));
}

// A whole key picture ends the wait for one: its parameter sets, then its slices, the first of which also
// reads as a key start; or, from a sender that does not repeat its parameter sets, its slices alone right
// behind a picture that ended. 11 is lost and overdue at 180; the key picture comes at 250.
TEST(RtpReorder, AWholeKeyPictureEndsTheRequests) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> keyPicture;
  } cases[] = {
      {"with its parameter sets", {kSps, kPps, kIdrFirst, kIdrNext}},
      {"its slices alone behind a whole picture", {kIdrFirst, kIdrNext}},
  };
  for (const auto& c : cases) {
    Stream s;
    uint16_t seq = 10;
    s.feed(0, seq++, 1000, kDelta, true);
    ++seq;
    int64_t ms = 10;
    for (; ms < 250; ms += 10) s.feed(ms, seq++, 1000 + 30 * ms, kDelta, true);
    for (size_t i = 0; i < c.keyPicture.size(); ++i) {
      s.feed(ms, seq++, 9000, c.keyPicture[i], i + 1 == c.keyPicture.size());
    }
    for (ms += 10; ms <= 1500; ms += 10) s.feed(ms, seq++, 9000 + 30 * ms, kDelta, true);
    EXPECT_EQ(s.asks, std::vector<int64_t>{180}) << c.name;
  }
}

// SPS | PPS lost | IDR slices: the slices cannot open a picture once the SPS before them has gone on,
// since the access unit would reach the depacketizer with a hole; the key picture counts as broken, and
// the next one is asked for when the lost packet is overdue.
TEST(RtpReorder, ASliceBehindALostParameterSetOpensNoPicture) {
  Stream s;
  s.feed(0, 10, 1000, kDelta, true);
  s.feed(0, 11, 4000, kSps, false);
  s.feed(0, 13, 4000, kIdrFirst, false);  // 12, the PPS, lost: NACKed at once, overdue at 150
  s.feed(0, 14, 4000, kIdrNext, true);
  for (int64_t ms = 10; ms <= 200; ms += 10) {
    s.feed(ms, static_cast<uint16_t>(14 + ms / 10), 4000 + 3 * ms, kDelta, true);
  }
  EXPECT_EQ(s.asks, std::vector<int64_t>{150});
  EXPECT_EQ(s.delivered, (std::vector<uint16_t>{10, 11}));
  // Nor with the SPS still waiting: behind their lost PPS the slices would be decoded against the parameter
  // sets held from before, which a key picture at a new size does not match. Broken, it is asked for again
  // when the PPS is overdue, and nothing is skipped to.
  Stream t;
  t.feed(0, 10, 1000, kDelta, true);
  t.feed(0, 12, 4000, kSps, false);        // 11 lost (a delta picture's)
  t.feed(0, 14, 4000, kIdrFirst, false);   // 13, the PPS, lost
  t.feed(0, 15, 4000, kIdrNext, true);
  for (int64_t ms = 10; ms <= 200; ms += 10) {
    t.feed(ms, static_cast<uint16_t>(15 + ms / 10), 4000 + 3 * ms, kDelta, true);
  }
  EXPECT_EQ(t.asks, std::vector<int64_t>{150});
  EXPECT_EQ(t.delivered, std::vector<uint16_t>{10});
  EXPECT_EQ(t.reorder.statistics().skippedToKey, 0u);
}

// An unanswered request is repeated every 450 ms (before any answer) until a whole key picture has gone out;
// a need felt meanwhile (the give-up) asks too, but does not put the repeat off.
TEST(RtpReorder, KeyRequestRepeatsUntilAWholeKeyPictureGoesOut) {
  FakeClock clock;
  const int64_t origin = clock.nowNanos();
  RtpReorder reorder(clock, [](const std::byte* payload, size_t size) {
    return size > 0 && (static_cast<uint8_t>(payload[0]) & 0x1F) == 7 ? KeyStart::ParameterSets : KeyStart::None;
  });
  std::vector<int64_t> asks;
  auto feed = [&](int64_t ms, uint16_t seq, char kind) {
    clock.advance(std::chrono::nanoseconds(origin + ms * 1'000'000 - clock.nowNanos()));
    rtc::message_vector batch{h264Packet(seq, kind, true)};
    reorder.incoming(batch, [](rtc::message_ptr) {});
    if (reorder.keyframeNeeded.exchange(false)) asks.push_back(ms);
  };
  feed(0, 10, 'P');
  uint16_t seq = 12;  // 11 never comes
  for (int64_t ms = 10; ms <= 1300; ms += 10) feed(ms, seq++, 'P');
  // 11 is found missing at 10 ms and NACKed at 30: asked when the NACK has gone unanswered 150 ms, at the
  // give-up (311 ms), then 410 ms after the first request and every 410 ms on; each on the first packet past
  // its time.
  EXPECT_EQ(asks, (std::vector<int64_t>{180, 320, 590, 1000}));
  asks.clear();
  // A key picture that loses a packet does not end the wait; a whole one does.
  for (int64_t ms = 1310; ms <= 1320; ms += 10) {
    clock.advance(std::chrono::nanoseconds(origin + ms * 1'000'000 - clock.nowNanos()));
    rtc::message_vector batch{h264Packet(seq++, ms == 1310 ? 'S' : 'I', ms == 1320)};
    if (ms == 1310) ++seq;  // the key picture's middle packet is lost
    reorder.incoming(batch, [](rtc::message_ptr) {});
  }
  for (int64_t ms = 1330; ms <= 1700; ms += 10) feed(ms, seq++, 'P');
  // Begun, the key picture is asked for again 450 ms after the last request; its lost packet is NACKed at
  // once, at 1320 ms: asked for when that went unanswered, and at its give-up.
  EXPECT_EQ(asks, (std::vector<int64_t>{1450, 1470, 1630})) << "the broken key picture was asked for again";
  asks.clear();
  feed(1710, seq++, 'S');
  feed(1720, seq++, 'I');
  for (int64_t ms = 1730; ms <= 2900; ms += 10) feed(ms, seq++, 'P');
  EXPECT_TRUE(asks.empty()) << "a whole key picture went out: no more requests";
}

// A request is presumed lost once it has gone unanswered as long as answers have been taking and 50 ms more
// (at least 100 ms): the first key picture to begin after a request is its answer. One that no key picture
// answers is repeated that long and kAskAgainMarginNanos (10 ms) after it went out; a need felt before then
// asks too (the owner's pacing holds it back) without putting the repeat off.
TEST(RtpReorder, AnUnansweredKeyRequestIsRepeatedAfterItsAnswerTime) {
  struct Case {
    const char* name;
    int64_t answerMs;       // how long the first request's key picture took to begin
    int64_t keyAnswerMs;    // the answer time learnt from it
    std::vector<int64_t> asks;  // the second loss's requests
  } cases[] = {
      // The second loss is found at 400 ms and NACKed at 420: overdue at 570, given up at 710 (the first
      // packet from 701 on). Unanswered, the request is repeated 110 ms on (260 ms after a slow answer);
      // the give-up asks too, without moving the repeats.
      {"a quick answer floors at 100 ms", 30, 100, {570, 680, 710, 790, 900}},
      {"a slow answer", 200, 250, {570, 710, 830}},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    const int64_t origin = clock.nowNanos();
    RtpReorder reorder(clock, [](const std::byte* payload, size_t size) {
      return size > 0 && (static_cast<uint8_t>(payload[0]) & 0x1F) == 7 ? KeyStart::ParameterSets : KeyStart::None;
    });
    std::vector<int64_t> asks;
    uint16_t seq = 10;
    auto feed = [&](int64_t ms, char kind, bool marker = true) {
      clock.advance(std::chrono::nanoseconds(origin + ms * 1'000'000 - clock.nowNanos()));
      rtc::message_vector batch{h264Packet(seq++, kind, marker)};
      reorder.incoming(batch, [](rtc::message_ptr) {});
      if (reorder.keyframeNeeded.exchange(false)) asks.push_back(ms);
    };
    EXPECT_EQ(reorder.keyAnswerNanos.load(), RtpReorder::kKeyAnswerCeilingNanos) << c.name;
    feed(0, 'P');
    ++seq;  // 11 never comes: NACKed at 30 ms, asked for at 180
    int64_t ms = 10;
    for (; asks.empty(); ms += 10) feed(ms, 'P');
    ASSERT_EQ(asks, std::vector<int64_t>{180}) << c.name;
    for (; ms < 180 + c.answerMs; ms += 10) feed(ms, 'P');
    feed(180 + c.answerMs, 'S', false);
    feed(180 + c.answerMs, 'I');
    EXPECT_EQ(reorder.keyAnswerNanos.load(), c.keyAnswerMs * 1'000'000) << c.name;
    asks.clear();
    for (ms = 390; ms < 400; ms += 10) feed(ms, 'P');
    ++seq;  // lost
    for (ms = 400; ms <= 900; ms += 10) feed(ms, 'P');
    EXPECT_EQ(asks, c.asks) << c.name;
  }
}

TEST(RtpReorder, NackGroupsIntoPidAndBlp) {
  Harness h;
  h.at(0);
  std::vector<uint16_t> arrivals{99, 102};
  for (uint16_t s = 104; s <= 119; ++s) arrivals.push_back(s);
  arrivals.push_back(121);
  h.feed(arrivals);  // 100, 101, 103 and 120 missing
  h.at(20);
  h.feed({122});
  ASSERT_EQ(h.sent.size(), 1u);
  const rtc::binary& wire = *h.sent[0];
  ASSERT_EQ(wire.size(), 12u + 2 * 4);
  EXPECT_EQ(rtc::u8(wire.data()), 0x81);
  EXPECT_EQ(rtc::u8(wire.data() + 1), 0xCD);
  EXPECT_EQ(rtc::be16(wire.data() + 2), 4);  // 2 + entries
  EXPECT_EQ(rtc::be32(wire.data() + 4), 1u);
  EXPECT_EQ(rtc::be32(wire.data() + 8), kSsrc);
  EXPECT_EQ(rtc::be16(wire.data() + 12), 100);
  EXPECT_EQ(rtc::be16(wire.data() + 14), 0x0005);
  EXPECT_EQ(rtc::be16(wire.data() + 16), 120);
  EXPECT_EQ(rtc::be16(wire.data() + 18), 0);
}

TEST(RtpReorder, NackAcrossTheWrap) {
  Harness h;
  h.at(0);
  h.feed({65533, 0});
  h.at(20);
  h.feed({1});
  EXPECT_EQ(h.takeNacks(), (std::vector<std::vector<uint16_t>>{{65534, 65535}}));
}

TEST(RtpReorder, AtMost64NumbersPerNack) {
  Harness h;
  h.at(0);
  h.feed({0, 200});  // 1..199 missing
  std::vector<uint16_t> named;
  uint16_t next = 201;
  for (int64_t ms : {20, 25, 30, 35, 40}) {
    h.at(ms);
    h.feed({next++});
    auto nacks = h.takeNacks();
    EXPECT_LE(nacks.size(), 1u) << "more than one NACK for one packet";
    for (const auto& nack : nacks) {
      EXPECT_LE(nack.size(), RtpReorder::kMaxNumbersPerNack);
      named.insert(named.end(), nack.begin(), nack.end());
    }
  }
  EXPECT_EQ(named, range(1, 199)) << "each missing number once, lowest first, 64 at a time";
}

TEST(RtpReorder, GiveUpAgeCountsFromTheOldestGap) {
  Harness h;
  h.at(0);
  h.feed({10, 12});  // 11 missing from 0 ms
  h.at(200);
  h.feed({14});  // 13 missing from 200 ms
  h.at(300);
  EXPECT_TRUE(h.feed({15}).empty());
  h.at(301);
  // Skips to the lowest waiting packet only: 12 is delivered, 13 still awaited.
  EXPECT_EQ(h.feed({16}), std::vector<uint16_t>{12});
  EXPECT_TRUE(h.reorder.keyframeNeeded.exchange(false));
  EXPECT_EQ(h.feed({13}), (std::vector<uint16_t>{13, 14, 15, 16}));
  EXPECT_EQ(h.reorder.statistics().givenUp, 1u);
  EXPECT_FALSE(h.reorder.keyframeNeeded.load());
}

TEST(RtpReorder, GapsBehindAGivenUpGapKeepTheirAge) {
  Harness h;
  h.at(0);
  h.feed({10, 12});  // 11 missing from 0 ms
  h.at(100);
  h.feed({14});  // 13 missing from 100 ms
  h.at(301);
  EXPECT_EQ(h.feed({15}), std::vector<uint16_t>{12});
  h.at(400);
  EXPECT_TRUE(h.feed({16}).empty());
  // 13 goes 301 ms after it was found missing, not 301 ms after 11 was given up.
  h.at(401);
  EXPECT_EQ(h.feed({17}), (std::vector<uint16_t>{14, 15, 16, 17}));
  EXPECT_EQ(h.reorder.statistics().givenUp, 2u);
}

TEST(RtpReorder, EveryExpiredGapIsGivenUpAtOnce) {
  Harness h;
  h.at(0);
  h.feed({10, 12});
  h.at(10);
  h.feed({14});
  h.at(20);
  h.feed({16, 17});
  h.at(250);
  h.feed({19});  // 18 is younger than the deadline and still awaited after the others go
  h.at(321);
  EXPECT_EQ(h.feed({20}), (std::vector<uint16_t>{12, 14, 16, 17}));
  EXPECT_EQ(h.reorder.statistics().givenUp, 3u);
  EXPECT_EQ(h.reorder.packetsAbandoned.load(), 3u);
  EXPECT_TRUE(h.reorder.keyframeNeeded.load());
}

TEST(RtpReorder, LateAndDuplicatePacketsRunNoLossHandling) {
  Harness h;
  h.at(0);
  h.feed({10, 11, 13});  // 12 missing from 0 ms
  h.at(25);
  EXPECT_TRUE(h.feed({11, 13}).empty());  // late, then a copy of the waiting 13
  EXPECT_TRUE(h.takeNacks().empty()) << "a late packet or a duplicate sent a NACK";
  h.at(400);
  EXPECT_TRUE(h.feed({10, 13}).empty());
  EXPECT_FALSE(h.reorder.keyframeNeeded.load()) << "a late packet or a duplicate gave up a gap";
  h.feed({14});
  EXPECT_EQ(h.takeNacks(), (std::vector<std::vector<uint16_t>>{{12}}));
  EXPECT_TRUE(h.reorder.keyframeNeeded.load());
}

// Sustained random loss with no repair at all, 500 packets a second: the wait each packet sees stays
// under the deadline plus the longest silence between arrivals, and no number is named in more than ten NACKs, at least
// 30 ms apart, however many give-ups come and go.
TEST(RtpReorder, SustainedLossKeepsTheDelayAndTheAsksBounded) {
  for (int lossPercent : {5, 10, 20, 50}) {
    SCOPED_TRACE(lossPercent);
    Harness h;
    std::mt19937 random(lossPercent);
    std::map<uint16_t, int64_t> arrivedAt;
    std::map<uint16_t, std::vector<int64_t>> askedAt;
    int64_t worstWaitMs = 0;
    int64_t longestSilenceMs = 0;  // the reorder only acts when a packet arrives
    int64_t lastArrivalMs = 0;
    size_t lost = 0;
    uint16_t seq = 65000;  // crosses the wrap
    for (int64_t ms = 0; ms < 20'000; ms += 2, ++seq) {
      if (static_cast<int>(random() % 100) < lossPercent) {
        ++lost;
        continue;
      }
      h.at(ms);
      longestSilenceMs = std::max(longestSilenceMs, ms - lastArrivalMs);
      lastArrivalMs = ms;
      arrivedAt[seq] = ms;
      for (uint16_t out : h.feed({seq})) {
        worstWaitMs = std::max(worstWaitMs, ms - arrivedAt[out]);
        arrivedAt.erase(out);
      }
      for (const auto& nack : h.takeNacks()) {
        for (uint16_t number : nack) askedAt[number].push_back(ms);
      }
    }
    EXPECT_LE(worstWaitMs, 301 + longestSilenceMs) << "the wait piled up";
    size_t asks = 0;
    for (const auto& [number, times] : askedAt) {
      EXPECT_LE(times.size(), static_cast<size_t>(RtpReorder::kMaxAsks)) << number;
      for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 30) << number;
      asks += times.size();
    }
    EXPECT_LE(asks, lost * RtpReorder::kMaxAsks);
  }
}

TEST(RtpReorder, StatisticsLineEveryFiveSeconds) {
  std::vector<std::string> lines;
  setLog([&lines](const std::string& line) { lines.push_back(line); });
  {
    Harness h;
    h.at(0);
    h.feed({10, 12, 11, 10});
    h.at(4999);
    h.feed({13});
    EXPECT_TRUE(lines.empty());
    h.at(5000);
    h.feed({14});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "video packets: 6 in 5s, 1 out of order, 0 asked again, 0 given up, 0 skipped to a key picture, 1 late");
    h.at(10000);
    rtc::message_vector none;
    h.reorder.incoming(none, [](rtc::message_ptr) {});  // a call without RTP still ends the window
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "video packets: 0 in 5s, 0 out of order, 0 asked again, 0 given up, 0 skipped to a key picture, 0 late");
    EXPECT_EQ(h.reorder.packetsReceived.load(), 6u) << "the running total outlives the windows";
  }
  setLog(nullptr);
}

TEST(RtpReorder, DropPercentParsing) {
  struct Case {
    const char* text;
    int percent;
  };
  for (const Case& c : {Case{nullptr, 0}, Case{"", 0}, Case{"0", 0}, Case{"5", 5}, Case{"90", 90},
                        Case{"91", 90}, Case{"150", 90}, Case{"99999999999999999999999", 90},
                        Case{"-5", 0}, Case{"-99999999999999999999999", 0}, Case{"abc", 0},
                        Case{"12abc", 0}, Case{" 7", 0}}) {
    EXPECT_EQ(parseLinkDropPercent(c.text), c.percent) << (c.text ? c.text : "(unset)");
  }
}

// Run by DropShareIsReadFromTheEnvironment in a child process with BREVANTA_LINK_DROP_PCT set.
TEST(RtpReorderChild, DISABLED_DropsTheHashedShare) {
  const char* expectedText = std::getenv("BREVANTA_EXPECT_DROP_PCT");
  ASSERT_NE(expectedText, nullptr);
  const int expected = std::atoi(expectedText);
  EXPECT_EQ(linkDropPercent(), expected);

  FakeClock clock;
  RtpReorder reorder{clock};
  uint32_t kept = 0;
  for (uint32_t seq = 0; seq < 1000; ++seq) {
    if (static_cast<uint32_t>(seq * 0x9E3779B1u) % 100 >= static_cast<uint32_t>(expected)) ++kept;
    rtc::message_vector batch{rtpPacket(static_cast<uint16_t>(seq))};
    reorder.incoming(batch, [](rtc::message_ptr) {});
  }
  EXPECT_EQ(reorder.statistics().received, kept);
}

TEST(RtpReorder, DropShareIsReadFromTheEnvironment) {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  testing::TempDir dir;
  struct Case {
    std::optional<std::string> value;
    int percent;
  };
  for (const Case& c : {Case{"20", 20}, Case{"150", 90}, Case{"-5", 0}, Case{"abc", 0}, Case{{}, 0}}) {
    std::map<std::string, std::string> env{{"BREVANTA_EXPECT_DROP_PCT", std::to_string(c.percent)}};
    std::vector<std::string> argv{self.string(), "--gtest_also_run_disabled_tests",
                                  "--gtest_filter=RtpReorderChild.DISABLED_DropsTheHashedShare"};
    if (c.value) {
      env["BREVANTA_LINK_DROP_PCT"] = *c.value;
    } else {
      argv.insert(argv.begin(), {"env", "-u", "BREVANTA_LINK_DROP_PCT"});
    }
    testing::ChildProcess child;
    std::string error;
    ASSERT_TRUE(child.start(argv, dir.path() / "child.log", env, &error)) << error;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (child.running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string log = child.log();
    EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos)
        << "BREVANTA_LINK_DROP_PCT=" << c.value.value_or("(unset)") << ":\n" << log;
  }
}

}  // namespace
}  // namespace brevanta::janus
