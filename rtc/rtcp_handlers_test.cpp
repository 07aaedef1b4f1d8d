// The RTCP handlers of the send and receive chains.

#include <gtest/gtest.h>

#include "rtc/pli_handler.h"
#include "rtc/remb_handler.h"
#include "rtc/rtcp.h"
#include "rtc/rtcp_nack_responder.h"
#include "rtc/rtcp_receiving_session.h"
#include "rtc/rtcp_sr_reporter.h"
#include "rtc/rtp.h"

namespace brevanta::rtc {
namespace {

// Builds an RTP message of payload type 96. The default 100-byte payload is what the octet counts
// in the reporter test add up.
message_ptr rtp(uint16_t seq, uint32_t timestamp = 0, uint32_t ssrc = 0x5EED, size_t payload = 100) {
  RtpHeader header;
  header.sequenceNumber = seq;
  header.timestamp = timestamp;
  header.ssrc = ssrc;
  header.payloadType = 96;
  binary body(payload, byte{7});
  return make_message(writeRtp(header, body.data(), body.size()));
}

// Records what a handler sends, in order. The callback captures this, so the object must stay in
// place while the callback is in use.
struct Sent {
  message_vector messages;
  message_callback callback() {
    return [this](message_ptr m) { messages.push_back(std::move(m)); };
  }
  // at() throws on a missing message, so a wrong index fails the test instead of reading past the
  // end.
  std::vector<RtcpPacket> rtcp(size_t i) const { return parseRtcp(*messages.at(i)); }
};

TEST(RtcpNackResponder, ResendsStoredPacketsAndIgnoresEvictedOnes) {
  // With room for three and no minimum age, storing five packets leaves 0, 1 and 2.
  RtcpNackResponder responder(3);
  Sent sent;
  message_vector out{rtp(65534), rtp(65535), rtp(0), rtp(1), rtp(2)};
  // The copy keeps the message pointers, so later checks can tell that the very same messages are
  // sent again.
  const message_vector original = out;
  responder.outgoing(out, sent.callback());
  EXPECT_EQ(out, original);  // sending passes untouched
  EXPECT_TRUE(sent.messages.empty());

  // The first NACK is a single entry, PID 65534 with BLP 0x000B. Packet 1 is still stored, so the
  // second NACK shows that a matching number is not enough without the SSRC.
  message_vector in{makeRtcpMessage({RtcpNack{9, 0x5EED, nackEntries({65534, 65535, 0, 2})}}),
                    makeRtcpMessage({RtcpNack{9, 0xBAD, nackEntries({1})}})};
  responder.incoming(in, sent.callback());
  EXPECT_EQ(in.size(), 2u);  // feedback stays in the batch for the handlers behind
  // 65534 and 65535 fell out of the three kept; the other SSRC's NACK names nothing of ours.
  ASSERT_EQ(sent.messages.size(), 2u);
  EXPECT_EQ(sent.messages[0], original[2]);
  EXPECT_EQ(sent.messages[1], original[4]);
}

// Beyond its count it keeps what is younger than its age: a burst (a key picture) stays repairable whole.
TEST(RtcpNackResponder, KeepsEveryPacketYoungerThanItsAge) {
  FakeClock clock;
  RtcpNackResponder responder(3, std::chrono::seconds(1), clock);
  Sent sent;
  message_vector burst;
  for (uint16_t seq = 0; seq < 10; ++seq) burst.push_back(rtp(seq));
  responder.outgoing(burst, sent.callback());
  // Clears earlier output first, so the result is the number of packets resent for this request
  // alone.
  auto nack = [&](std::vector<uint16_t> seqs) {
    sent.messages.clear();
    message_vector in{makeRtcpMessage({RtcpNack{9, 0x5EED, nackEntries(seqs)}})};
    responder.incoming(in, sent.callback());
    return sent.messages.size();
  };
  EXPECT_EQ(nack({0, 4, 9}), 3u) << "all ten kept within the second";
  // Exactly one second is enough, as the age test is inclusive.
  clock.advanceSeconds(1.0);
  message_vector next{rtp(10)};
  // Eviction happens only while sending. Packet 10 makes eleven stored, and 0 to 7 are dropped to
  // get back to three.
  responder.outgoing(next, sent.callback());
  EXPECT_EQ(nack({0, 7, 8, 9, 10}), 3u) << "a second on, the count rules again: 8, 9 and 10";
}

TEST(RtcpSrReporter, ReportsAtMostOnceASecondWithCountsAndCname) {
  FakeClock clock;
  auto config = std::make_shared<RtpPacketizationConfig>(0x5EED, "brevanta-video", 96, 90000);
  RtcpSrReporter reporter(config, clock);
  Sent sent;

  // The Control message must stay in the batch but not be counted, hence 2 packets and 200 octets
  // below.
  message_vector batch{rtp(1, 1000), rtp(2, 1000), make_message(4, Message::Control)};
  reporter.outgoing(batch, sent.callback());
  EXPECT_EQ(batch.size(), 3u);
  ASSERT_EQ(sent.messages.size(), 1u);
  EXPECT_EQ(sent.messages[0]->type, Message::Control);
  auto first = sent.rtcp(0);
  ASSERT_EQ(first.size(), 2u);
  const auto& sr = std::get<RtcpSenderReport>(first[0]);
  EXPECT_EQ(sr.ssrc, 0x5EEDu);
  EXPECT_EQ(sr.packetCount, 2u);
  EXPECT_EQ(sr.octetCount, 200u);
  EXPECT_EQ(sr.rtpTimestamp, 1000u);
  EXPECT_EQ(std::get<RtcpSdes>(first[1]).cnames, (std::vector<std::pair<uint32_t, std::string>>{{0x5EED, "brevanta-video"}}));

  clock.advanceSeconds(0.5);
  // 45000 units are half a second at 90000 per second, so the RTP time moves in step with the
  // clock.
  message_vector more{rtp(3, 1000 + 45000)};
  reporter.outgoing(more, sent.callback());
  EXPECT_EQ(sent.messages.size(), 1u);

  // A second after the first report, with no packet since the last one half a second ago:
  // the report's RTP time moves on from that packet by the elapsed half second.
  clock.advanceSeconds(0.5);
  message_vector none;
  // An empty batch still brings a report once the second is over.
  reporter.outgoing(none, sent.callback());
  ASSERT_EQ(sent.messages.size(), 2u);
  const auto second = std::get<RtcpSenderReport>(sent.rtcp(1)[0]);
  EXPECT_EQ(second.packetCount, 3u);
  EXPECT_EQ(second.octetCount, 300u);
  EXPECT_EQ(second.rtpTimestamp, 1000u + 45000u + 45000u);
  EXPECT_GT(second.ntpTimestamp, 0u);
}

TEST(FeedbackHandlers, PliFirAndRembReachTheirCallbacks) {
  int keyframes = 0;
  std::vector<unsigned int> bitrates;
  PliHandler pli([&] { ++keyframes; });
  RembHandler remb([&](unsigned int bps) { bitrates.push_back(bps); });
  Sent sent;
  // The receiver report and the plain RTP packet are there to show that neither callback fires for
  // them.
  message_vector in{makeRtcpMessage({RtcpReceiverReport{1, {}}, RtcpPli{1, 2}}),
                    makeRtcpMessage({RtcpFir{1, {{2, 1}}}, RtcpRemb{1, 512000, {2}}}),
                    makeRtcpMessage({RtcpRemb{1, 1ULL << 40, {}}}), rtp(5)};
  pli.incoming(in, sent.callback());
  // Reuses the batch, which works because the first handler removes nothing from it.
  remb.incoming(in, sent.callback());
  // One from the PLI and one from the FIR.
  EXPECT_EQ(keyframes, 2);
  EXPECT_EQ(bitrates, (std::vector<unsigned int>{512000, 0xFFFFFFFFu}));
  EXPECT_EQ(in.size(), 4u);
  EXPECT_TRUE(sent.messages.empty());
}

TEST(RtcpReceivingSession, StripsRtcpAnswersReportsAndSendsRequests) {
  RtcpReceivingSession session;
  Sent sent;
  EXPECT_FALSE(session.requestKeyframe(sent.callback()));  // no sender known yet

  // 65534, 65535, then 2 after a wrap: 0 and 1 are lost.
  message_vector in{rtp(65534), rtp(65535), makeRtcpMessage({RtcpSenderReport{0x5EED, 0x0000123456780000ULL, 0, 3, 300, {}}}),
                    rtp(2)};
  session.incoming(in, sent.callback());
  // The sender report is taken out, leaving the three RTP packets.
  ASSERT_EQ(in.size(), 3u);
  for (const auto& m : in) EXPECT_TRUE(parseRtp(*m));

  ASSERT_EQ(sent.messages.size(), 1u);
  auto rr = std::get<RtcpReceiverReport>(sent.rtcp(0).at(0));
  EXPECT_EQ(rr.ssrc, RtcpReceivingSession::kDefaultLocalSsrc);
  ASSERT_EQ(rr.reports.size(), 1u);
  EXPECT_EQ(rr.reports[0].ssrc, 0x5EEDu);
  // The middle 32 bits of the 64-bit NTP time.
  EXPECT_EQ(rr.reports[0].lastSr, 0x12345678u);
  EXPECT_EQ(rr.reports[0].highestSequence, 65535u);  // the SR came before packet 2
  EXPECT_EQ(rr.reports[0].packetsLost, 0);

  message_vector later{makeRtcpMessage({RtcpSenderReport{0x5EED, 0, 0, 0, 0, {}}})};
  session.incoming(later, sent.callback());
  EXPECT_TRUE(later.empty());
  auto second = std::get<RtcpReceiverReport>(sent.rtcp(1).at(0)).reports.at(0);
  // Going from 65535 to 2 counts as one wrap, which adds 0x10000.
  EXPECT_EQ(second.highestSequence, 0x10000u + 2);
  // 65538 - 65534 + 1 = 5 packets were expected and 3 came.
  EXPECT_EQ(second.packetsLost, 2);
  // The first report covered 2 expected and 2 received, so this interval has 3 expected and 1
  // received, giving 512 / 3 = 170.
  EXPECT_EQ(second.fractionLost, 2 * 256 / 3);  // 2 of the 3 expected since the last report

  EXPECT_TRUE(session.requestKeyframe(sent.callback()));
  EXPECT_EQ(std::get<RtcpPli>(sent.rtcp(2).at(0)), (RtcpPli{RtcpReceivingSession::kDefaultLocalSsrc, 0x5EED}));
  EXPECT_TRUE(session.requestBitrate(2'500'000, sent.callback()));
  auto remb = std::get<RtcpRemb>(sent.rtcp(3).at(0));
  // Comes back exact because 2500000 is 156250 * 16, so no bits are lost in REMB's number form.
  EXPECT_EQ(remb.bitrate, 2'500'000u);
  EXPECT_EQ(remb.ssrcs, std::vector<uint32_t>{0x5EED});
}

TEST(RtcpReceivingSession, ReportsInterarrivalJitterInTheSectionsClock) {
  FakeClock clock;
  RtcpReceivingSession session(1, clock);
  Description::Audio audio("audio", Description::Direction::RecvOnly);
  audio.addOpusCodec(111);
  // Gives the session the Opus clock of 48000, in which 20 ms are 960 units.
  session.media(audio);
  Sent sent;
  auto packetAt = [&](uint16_t seq, uint32_t timestamp) {
    message_vector batch{rtp(seq, timestamp)};
    session.incoming(batch, sent.callback());
  };
  // 20 ms packets, on time, across the RTP timestamp wrap: no jitter.
  uint32_t timestamp = 0xFFFFFFFF - 2 * 960;
  // The third packet carries 0xFFFFFFFF and the fourth 959, so the wrap falls inside the run.
  for (uint16_t seq = 0; seq < 5; ++seq, timestamp += 960) {
    packetAt(seq, timestamp);
    clock.advance(std::chrono::milliseconds(20));
  }
  // Jitter is visible only in a receiver report, so this prompts one with a sender report. That
  // leaves the jitter state alone, and reading it twice is harmless.
  auto reportedJitter = [&] {
    message_vector sr{makeRtcpMessage({RtcpSenderReport{0x5EED, 0, 0, 0, 0, {}}})};
    session.incoming(sr, sent.callback());
    return std::get<RtcpReceiverReport>(parseRtcp(*sent.messages.back()).at(0)).reports.at(0).jitter;
  };
  EXPECT_EQ(reportedJitter(), 0u);

  // One packet 10 ms late: a deviation of 480 units, smoothed by 1/16.
  clock.advance(std::chrono::milliseconds(10));
  packetAt(5, timestamp);
  // From zero the estimate moves by a sixteenth of the deviation, to 30.
  EXPECT_EQ(reportedJitter(), 480u / 16);
}

}  // namespace
}  // namespace brevanta::rtc
