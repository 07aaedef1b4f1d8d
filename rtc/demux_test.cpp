/*
 * Checks packet sorting, RTCP splitting, SSRC extraction and routing on small hand-built packets.
 * The helpers write real headers with consistent length fields, and the tests then damage single
 * bytes or cut the end to reach the failure paths. In the routing test one router serves all the
 * expectations, so SSRCs learned early matter later.
 */
#include "rtc/demux.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace brevanta::rtc {
namespace {

std::vector<std::byte> bytes(std::initializer_list<unsigned> values) {
  std::vector<std::byte> out;
  for (unsigned v : values) out.push_back(std::byte(v));
  return out;
}

// Most significant byte first, the network order in which the parser reads it.
void put32(std::vector<std::byte>& p, uint32_t v) {
  for (int i = 3; i >= 0; --i) p.push_back(std::byte((v >> (8 * i)) & 0xff));
}

// A 12-byte header followed by 8 zero bytes of payload.
std::vector<std::byte> rtp(int pt, uint32_t ssrc) {
  auto p = bytes({0x80, static_cast<unsigned>(pt), 0, 1, 0, 0, 0, 0});
  put32(p, ssrc);
  p.resize(20);
  return p;
}

std::vector<std::byte> pli(uint32_t sender, uint32_t media) {
  auto p = bytes({0x81, 206, 0, 2});
  put32(p, sender);
  put32(p, media);
  return p;
}

// The low bits of 0x81 announce one report block, and length 7 means 32 bytes: 8 of header and
// sender, then a 24-byte block in which only the SSRC is filled.
std::vector<std::byte> rr(uint32_t sender, uint32_t reportee) {
  auto p = bytes({0x81, 201, 0, 7});
  put32(p, sender);
  put32(p, reportee);
  p.resize(32);
  return p;
}

// The fixed part is 20 bytes, or 5 words, and the length field is one less than the total, hence 4
// plus one word per SSRC.
std::vector<std::byte> remb(uint32_t sender, std::vector<uint32_t> ssrcs) {
  auto p = bytes({0x8f, 206, 0, static_cast<unsigned>(4 + ssrcs.size())});
  put32(p, sender);
  put32(p, 0);
  for (char c : std::string("REMB")) p.push_back(std::byte(c));
  p.push_back(std::byte(ssrcs.size()));
  p.push_back(std::byte{0x04});
  p.push_back(std::byte{0});
  p.push_back(std::byte{0});
  for (uint32_t s : ssrcs) put32(p, s);
  return p;
}

// The rows sit on the range edges: 63 against 64 for DTLS, and 191, 223 and 224 in the second byte
// for RTP against RTCP.
TEST(Demux, ClassifiesByFirstAndSecondByte) {
  struct Case {
    std::vector<std::byte> packet;
    PacketKind kind;
  } cases[] = {
      {bytes({0x00, 0x01}), PacketKind::Stun},       {bytes({22, 0xfe}), PacketKind::Dtls},
      {bytes({20}), PacketKind::Dtls},               {bytes({63}), PacketKind::Dtls},
      {bytes({64}), PacketKind::Unknown},            {bytes({0x80, 96}), PacketKind::Rtp},
      {bytes({0x80, 96 | 0x80}), PacketKind::Rtp},   {bytes({0x80, 200}), PacketKind::Rtcp},
      {bytes({0x81, 223}), PacketKind::Rtcp},        {bytes({0x80, 224}), PacketKind::Rtp},
      {bytes({0xbf, 191}), PacketKind::Rtp},         {bytes({0xc0, 96}), PacketKind::Unknown},
      {bytes({0x80}), PacketKind::Unknown},          {{}, PacketKind::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyPacket(c.packet), c.kind) << "first byte " << (c.packet.empty() ? -1 : int(c.packet[0]));
  }
}

TEST(Demux, SplitsCompoundRtcpAndStopsAtBrokenLengths) {
  auto compound = rr(1, 2);
  const auto second = pli(3, 4);
  compound.insert(compound.end(), second.begin(), second.end());
  auto parts = splitCompoundRtcp(compound);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].size(), 32u);
  EXPECT_EQ(parts[1].size(), 12u);

  auto truncated = compound;
  truncated.resize(compound.size() - 1);  // the PLI's length now runs past the end
  EXPECT_EQ(splitCompoundRtcp(truncated).size(), 1u);
  auto badVersion = compound;
  // Byte 32 is where the second packet starts, and 0x41 puts version 1 in its top two bits instead
  // of 2.
  badVersion[32] = std::byte{0x41};
  EXPECT_EQ(splitCompoundRtcp(badVersion).size(), 1u);
  // 0xffff claims 65535 * 4 + 4 = 262144 bytes in a 4-byte datagram.
  EXPECT_TRUE(splitCompoundRtcp(bytes({0x80, 200, 0xff, 0xff})).empty());
}

TEST(Demux, FindsEverySsrcAnRtcpPacketNames) {
  EXPECT_EQ(rtcpSsrcs(pli(5, 6)), (std::vector<uint32_t>{5, 6}));
  EXPECT_EQ(rtcpSsrcs(rr(7, 8)), (std::vector<uint32_t>{7, 8}));
  EXPECT_EQ(rtcpSsrcs(remb(9, {10, 11})), (std::vector<uint32_t>{9, 10, 11}));
  auto lying = remb(9, {10});
  lying[16] = std::byte{200};  // claims 200 SSRCs but holds one
  EXPECT_EQ(rtcpSsrcs(lying), (std::vector<uint32_t>{9, 10}));
  EXPECT_TRUE(rtcpSsrcs(bytes({0x80, 201, 0})).empty());
}

TEST(Demux, RoutesRtpBySsrcThenPayloadTypeAndRtcpByAnyKnownSsrc) {
  // The order of the RTP calls matters, since a payload type match adds the SSRC to its entry.
  PacketRouter router({{{100, 200}, {96}, true}, {{300}, {111}, true}, {{400}, {97}, false}});
  EXPECT_EQ(router.routeRtp(rtp(111, 200)), 0) << "SSRC wins over payload type";
  // Payload type 111 picks entry 1, which now remembers 555. The next call carries 96, the type of
  // entry 0, yet must still reach entry 1.
  EXPECT_EQ(router.routeRtp(rtp(111, 555)), 1);
  EXPECT_EQ(router.routeRtp(rtp(96, 555)), 1) << "a learned SSRC sticks to its section";
  EXPECT_EQ(router.routeRtp(rtp(97, 777)), -1) << "a section that receives nothing takes no RTP";
  EXPECT_EQ(router.routeRtp(rtp(98, 778)), -1);
  EXPECT_EQ(router.routeRtp(bytes({0x80, 96, 0})), -1);

  EXPECT_EQ(router.routeRtcp(pli(999, 300)), (std::vector<int>{1}));
  EXPECT_EQ(router.routeRtcp(rr(100, 300)), (std::vector<int>{0, 1}));
  // Entry 2 takes no RTP but still gets RTCP, because that flag is consulted for RTP alone.
  EXPECT_EQ(router.routeRtcp(remb(999, {400})), (std::vector<int>{2}));
  EXPECT_EQ(router.routeRtcp(pli(998, 997)), (std::vector<int>{0, 1, 2})) << "unknown SSRCs go to all";
}

}  // namespace
}  // namespace brevanta::rtc
