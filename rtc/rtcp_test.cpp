/*
 * Checks the RTCP writer and parser against each other and against fixed bytes. Round trips show
 * that both sides agree, while the literal layouts catch an error that both would share. Tables
 * then cover the two lossy or packed encodings, the REMB bitrate and the NACK bit mask, at their
 * limits. The last test feeds damaged packets, alone and behind a good one, to pin down how much
 * of a compound packet survives.
 */
#include "rtc/rtcp.h"

#include <gtest/gtest.h>

#include <limits>

namespace brevanta::rtc {
namespace {

// The values sit on field limits: loss counts at both ends of a signed 24-bit number, SDES text of
// 0 and 255 bytes. The REMB bitrates are ones its number form holds exactly (300000 = 150000 << 1,
// 1000000 = 250000 << 2), since any other would not compare equal after reading.
TEST(Rtcp, EveryKindSurvivesWriteAndRead) {
  const RtcpReportBlock block{0xAABBCCDD, 12, -5, 0x0001FFFF, 77, 0x12345678, 65536};
  const std::vector<RtcpPacket> cases = {
      RtcpSenderReport{1, 0x0123456789ABCDEFULL, 90000, 10, 12000, {}},
      RtcpSenderReport{2, 1, 2, 3, 4, {block, RtcpReportBlock{5, 0, 0x7FFFFF, 6, 7, 8, 9}}},
      RtcpReceiverReport{3, {}},
      RtcpReceiverReport{3, {RtcpReportBlock{5, 255, -0x800000, 6, 7, 8, 9}}},
      RtcpSdes{{{0x11, "brevanta-video"}}},
      RtcpSdes{{{0x11, ""}, {0x22, "abc"}, {0x33, std::string(255, 'x')}}},
      RtcpNack{1, 0x1234, {{100, 0x0005}, {120, 0}}},
      RtcpPli{1, 0xCAFE},
      RtcpFir{1, {{0xCAFE, 7}, {0xBEEF, 255}}},
      RtcpRemb{1, 300000, {}},
      RtcpRemb{1, 1000000, {0xCAFE}},
      RtcpRemb{1, 0x3FFFF, {1, 2, 3}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    binary wire = writeRtcp({cases[i]});
    EXPECT_EQ(wire.size() % 4, 0u) << i;
    auto parsed = parseRtcp(wire);
    ASSERT_EQ(parsed.size(), 1u) << i;
    EXPECT_EQ(parsed[0], cases[i]) << i;
  }
  // All of them in one compound packet, read back in order.
  auto parsed = parseRtcp(writeRtcp(cases));
  EXPECT_EQ(parsed, cases);
}

TEST(Rtcp, WireLayoutOfTheFeedbackTheGatewayReads) {
  binary nack = writeRtcp({RtcpNack{1, 0x01020304, {{11, 0}}}});
  // The length field counts 32-bit words less one: 16 bytes are 4 words, so it holds 3. The first
  // byte, 0x81, is version 2 with feedback format 1.
  const binary expectedNack = {byte{0x81}, byte{205}, byte{0}, byte{3}, byte{0}, byte{0}, byte{0}, byte{1},
                               byte{1},    byte{2},   byte{3}, byte{4}, byte{0}, byte{11}, byte{0}, byte{0}};
  EXPECT_EQ(nack, expectedNack);
  binary pli = writeRtcp({RtcpPli{1, 2}});
  EXPECT_EQ(static_cast<int>(pli[0]), 0x81);
  EXPECT_EQ(static_cast<int>(pli[1]), 206);
  binary remb = writeRtcp({RtcpRemb{1, 0x40000, {9}}});  // just past the mantissa: exponent 1
  // Six words: header, sender SSRC, media SSRC, the name, count with bitrate, and one SSRC.
  ASSERT_EQ(remb.size(), 24u);
  EXPECT_EQ(static_cast<int>(remb[0]), 0x8F);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(remb.data() + 12), 4), "REMB");
  EXPECT_EQ(static_cast<int>(remb[16]), 1);                  // one SSRC
  // The byte holds the 6-bit exponent above the top two bits of the 18-bit mantissa, and 0x20000
  // >> 16 is 2.
  EXPECT_EQ(static_cast<int>(remb[17]), (1 << 2) | 0x02);    // exponent 1, mantissa 0x20000
  EXPECT_EQ(static_cast<int>(remb[18]), 0);
  EXPECT_EQ(static_cast<int>(remb[19]), 0);
}

// The exponent is the smallest that brings the mantissa within 18 bits. For 20,000,000, a shift by
// 6 leaves 312,500, above the limit of 262,143, while a shift by 7 leaves 156,250. Bits shifted
// out are lost, so 0xFFFFFFFF reads back as 0xFFFFC000.
TEST(Rtcp, RembNumberFormAroundTheMantissaLimit) {
  const uint64_t max64 = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t bitrate;
    uint8_t exponent;
    uint32_t mantissa;
    uint64_t readBack;
  } cases[] = {
      {0, 0, 0, 0},
      {1, 0, 1, 1},
      {0x3FFFF, 0, 0x3FFFF, 0x3FFFF},
      {0x40000, 1, 0x20000, 0x40000},
      {0x40001, 1, 0x20000, 0x40000},  // rounded down, never up
      {0x7FFFF, 1, 0x3FFFF, 0x7FFFE},
      {20'000'000, 7, 156250, 20'000'000},
      {0xFFFFFFFF, 14, 0x3FFFF, 0xFFFFC000},
      {max64, 46, 0x3FFFF, 0x3FFFFULL << 46},
  };
  for (const auto& c : cases) {
    auto [exponent, mantissa] = rembExponentMantissa(c.bitrate);
    EXPECT_EQ(exponent, c.exponent) << c.bitrate;
    EXPECT_EQ(mantissa, c.mantissa) << c.bitrate;
    EXPECT_EQ(rembBitrate(exponent, mantissa), c.readBack) << c.bitrate;
    auto parsed = parseRtcp(writeRtcp({RtcpRemb{1, c.bitrate, {}}}));
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(std::get<RtcpRemb>(parsed[0]).bitrate, c.readBack);
  }
  // A peer's number past 64 bits saturates at the largest one that writes back the same.
  for (uint8_t exponent : {47, 63}) EXPECT_EQ(rembBitrate(exponent, 0x3FFFF), 0x3FFFFULL << 46);
  // The largest exponent alone does not saturate: a mantissa of 1 still fits in 64 bits.
  EXPECT_EQ(rembBitrate(63, 1), 1ULL << 63);
}

// Bit i of the mask stands for the entry's number plus i + 1. After 100, the losses 101 and 103
// set bits 0 and 2, giving 0x0005, while 120 is more than 16 away and opens a new entry. 26 is the
// last number that 10 can cover, and 65535 reaches over the wrap to 0 and 1.
TEST(Rtcp, NackEntriesGroupLostNumbers) {
  struct Case {
    std::vector<uint16_t> lost;
    std::vector<std::pair<uint16_t, uint16_t>> entries;
  } cases[] = {
      {{11}, {{11, 0}}},
      {{100, 101, 103, 120}, {{100, 0x0005}, {120, 0}}},
      {{10, 26, 27}, {{10, 0x8000}, {27, 0}}},
      {{65535, 0, 1}, {{65535, 0x0003}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nackEntries(c.lost), c.entries);
    EXPECT_EQ((RtcpNack{0, 0, c.entries}.lostSequenceNumbers()), c.lost);
  }
}

binary raw(std::initializer_list<int> values) {
  binary out;
  for (int v : values) out.push_back(static_cast<byte>(v));
  return out;
}

// Each case breaks one rule. The sender report, for example, announces one block, but its 28 bytes
// are used up by the header and the fixed fields. The unknown kind is well formed, so it counts as
// a packet.
TEST(Rtcp, MalformedInputIsCutNotOverread) {
  const binary pli = writeRtcp({RtcpPli{1, 2}});
  struct Case {
    const char* name;
    binary data;
    size_t packets;
  } cases[] = {
      {"empty", {}, 0},
      {"length past the end", raw({0x81, 206, 0, 9, 0, 0, 0, 1}), 0},
      {"wrong version", raw({0x41, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}), 0},
      {"sender report too short for its blocks", raw({0x81, 200, 0, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                      0, 0, 0, 0, 0, 0, 0, 0}),
       0},
      {"SDES item past its packet", raw({0x81, 202, 0, 2, 0, 0, 0, 1, 1, 9, 'a', 'b'}), 0},
      {"REMB with more SSRCs than bytes", raw({0x8F, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 5, 0, 0, 1}),
       0},
      {"padding larger than the body", raw({0xA1, 206, 0, 1, 0, 0, 0, 9}), 0},
      {"unknown kind is named", raw({0x80, 204, 0, 1, 0, 0, 0, 1}), 1},
  };
  for (const auto& c : cases) {
    binary data = c.data;
    EXPECT_EQ(parseRtcp(data).size(), c.packets) << c.name;
    // Behind a good packet, the good one still counts (a broken body is skipped, a broken header ends).
    binary compound = pli;
    compound.insert(compound.end(), data.begin(), data.end());
    auto parsed = parseRtcp(compound);
    // At least one, not exactly one: the unknown kind adds a packet of its own behind the PLI.
    ASSERT_GE(parsed.size(), 1u) << c.name;
    EXPECT_TRUE(std::holds_alternative<RtcpPli>(parsed[0])) << c.name;
  }
}

}  // namespace
}  // namespace brevanta::rtc
