/*
 * Runs two SrtpSession objects, built as client and server from the same key material, against
 * each other under both profiles. Packets protected by one side must come back byte for byte on
 * the other, while altered, repeated, too old or self-made ones must be refused. Since protection
 * works in place and the receiver remembers sequence numbers, the tests keep copies and the order
 * of calls matters.
 */
#include "rtc/srtp.h"

#include <gtest/gtest.h>

#include <numeric>

namespace brevanta::rtc {
namespace {

std::vector<std::byte> rtpPacket(uint16_t seq, uint32_t ssrc, size_t payload) {
  std::vector<std::byte> p(12 + payload);
  p[0] = std::byte{0x80};
  p[1] = std::byte{96};
  p[2] = std::byte(seq >> 8);
  p[3] = std::byte(seq & 0xff);
  p[4] = std::byte{0x12};
  for (int i = 0; i < 4; ++i) p[8 + i] = std::byte((ssrc >> (24 - 8 * i)) & 0xff);
  for (size_t i = 0; i < payload; ++i) p[12 + i] = std::byte(i * 7 + seq);
  return p;
}

std::vector<std::byte> rtcpReceiverReport(uint32_t ssrc) {
  std::vector<std::byte> p(8);
  p[0] = std::byte{0x80};
  p[1] = std::byte{201};
  // RTCP length counts 32-bit words minus one: 8 bytes are 2 words, so 1.
  p[3] = std::byte{1};
  for (int i = 0; i < 4; ++i) p[4 + i] = std::byte((ssrc >> (24 - 8 * i)) & 0xff);
  return p;
}

struct Pair {
  std::unique_ptr<SrtpSession> a, b;
};

Pair makePair(SrtpProfile profile) {
  const size_t n = 2 * (srtpKeyLength(profile) + srtpSaltLength(profile));
  std::vector<uint8_t> material(n);
  // Consecutive values make the client and server parts differ, so a mix-up of keys cannot pass
  // unnoticed.
  std::iota(material.begin(), material.end(), uint8_t{3});
  std::string error;
  Pair p;
  p.a = SrtpSession::create(srtpKeysFromExport(profile, material, true), &error);
  p.b = SrtpSession::create(srtpKeysFromExport(profile, material, false), &error);
  // Non-fatal because ASSERT needs a function returning void; callers assert the pair again before
  // using it.
  EXPECT_TRUE(p.a && p.b) << error;
  return p;
}

class SrtpProfiles : public ::testing::TestWithParam<SrtpProfile> {};

TEST_P(SrtpProfiles, RtpAndRtcpRoundTripBothWays) {
  Pair p = makePair(GetParam());
  ASSERT_TRUE(p.a && p.b);
  const auto original = rtpPacket(1, 0x11223344, 900);
  auto packet = original;
  ASSERT_TRUE(p.a->protectRtp(packet));
  EXPECT_GT(packet.size(), original.size());
  EXPECT_NE(std::vector<std::byte>(packet.begin() + 12, packet.begin() + 100),
            std::vector<std::byte>(original.begin() + 12, original.begin() + 100));
  ASSERT_TRUE(p.b->unprotectRtp(packet));
  EXPECT_EQ(packet, original);

  // Opposite direction uses the other half of the keying material, and any SSRC.
  const auto back = rtpPacket(7, 0x55667788, 40);
  packet = back;
  ASSERT_TRUE(p.b->protectRtp(packet));
  ASSERT_TRUE(p.b->protectRtp(packet = back));  // a retransmission of the same packet
  // The receiver has seen neither copy, so the second one is no replay to it.
  ASSERT_TRUE(p.a->unprotectRtp(packet));
  EXPECT_EQ(packet, back);

  const auto rr = rtcpReceiverReport(0x01020304);
  packet = rr;
  ASSERT_TRUE(p.a->protectRtcp(packet));
  ASSERT_TRUE(p.b->unprotectRtcp(packet));
  EXPECT_EQ(packet, rr);
}

TEST_P(SrtpProfiles, RefusesTamperingReplayAndWrongDirection) {
  Pair p = makePair(GetParam());
  ASSERT_TRUE(p.a && p.b);
  auto packet = rtpPacket(100, 42, 200);
  ASSERT_TRUE(p.a->protectRtp(packet));
  auto tampered = packet;
  tampered[40] ^= std::byte{1};
  EXPECT_FALSE(p.b->unprotectRtp(tampered));
  auto copy = packet;
  // The refused forgery must not have marked sequence number 100 as seen, or the genuine packet
  // would fail here.
  ASSERT_TRUE(p.b->unprotectRtp(copy));
  copy = packet;
  EXPECT_FALSE(p.b->unprotectRtp(copy)) << "replayed packet accepted";
  // Our own outbound key does not open our own packets.
  auto own = rtpPacket(5, 42, 20);
  ASSERT_TRUE(p.a->protectRtp(own));
  EXPECT_FALSE(p.a->unprotectRtp(own));

  // Below both minimums, 12 bytes for RTP and 8 for RTCP, so apply() returns before calling
  // libsrtp2.
  std::vector<std::byte> tooShort(5, std::byte{0x80});
  EXPECT_FALSE(p.a->protectRtp(tooShort));
  EXPECT_FALSE(p.b->unprotectRtcp(tooShort));
}

TEST_P(SrtpProfiles, ReplayWindowCoversAThousandPacketsOfReordering) {
  Pair p = makePair(GetParam());
  ASSERT_TRUE(p.a && p.b);
  std::vector<std::vector<std::byte>> sent;
  for (uint16_t seq = 0; seq <= 1100; ++seq) {
    sent.push_back(rtpPacket(seq, 9, 10));
    ASSERT_TRUE(p.a->protectRtp(sent.back()));
  }
  auto newest = sent[1100];
  // Accepting 1100 first moves the top of the window there; 100 is then 1000 behind and 50 is 1050
  // behind, outside 1024.
  ASSERT_TRUE(p.b->unprotectRtp(newest));
  auto late = sent[1100 - 1000];  // 1000 behind: still inside the window
  EXPECT_TRUE(p.b->unprotectRtp(late));
  auto tooLate = sent[1100 - 1050];  // beyond 1024
  EXPECT_FALSE(p.b->unprotectRtp(tooLate));
}

INSTANTIATE_TEST_SUITE_P(Profiles, SrtpProfiles,
                         ::testing::Values(SrtpProfile::Aes128CmSha1_80, SrtpProfile::AeadAes128Gcm),
                         [](const auto& info) {
                           return info.param == SrtpProfile::AeadAes128Gcm ? "AeadAes128Gcm" : "Aes128CmSha1_80";
                         });

TEST(SrtpKeys, ExportSplitsClientAndServerHalves) {
  std::vector<uint8_t> m(60);
  std::iota(m.begin(), m.end(), uint8_t{0});
  const SrtpKeys client = srtpKeysFromExport(SrtpProfile::Aes128CmSha1_80, m, true);
  const SrtpKeys server = srtpKeysFromExport(SrtpProfile::Aes128CmSha1_80, m, false);
  // client key 0..15, server key 16..31, client salt 32..45, server salt 46..59
  ASSERT_EQ(client.local.size(), 30u);
  // Each byte of `m` equals its offset, so the values show where a part was cut: local[16] is 32,
  // the start of the client salt.
  EXPECT_EQ(client.local[0], 0);
  EXPECT_EQ(client.local[16], 32);
  EXPECT_EQ(client.remote[0], 16);
  EXPECT_EQ(client.remote[16], 46);
  EXPECT_EQ(server.local, client.remote);
  EXPECT_EQ(server.remote, client.local);
  std::string error;
  // Three bytes are short of 60, so the keys stay empty and create() fails on their length.
  EXPECT_EQ(SrtpSession::create(srtpKeysFromExport(SrtpProfile::Aes128CmSha1_80, {1, 2, 3}, true), &error),
            nullptr);
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace brevanta::rtc
