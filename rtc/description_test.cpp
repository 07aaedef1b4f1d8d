/*
 * Tests parsing and generating descriptions, and the answers that answerSkeleton derives from
 * them. The GatewayOffer tests run once for an H264 and once for an H265 offer, with the expected
 * values in OfferCase. The remaining tests use short SDP texts or sections built in code to pin
 * down codec choice, removed sections, replacement by mid, candidate placement and tolerance of
 * broken lines.
 */
#include "rtc/description.h"

#include <gtest/gtest.h>

#include "rtc/answer.h"
#include "rtc/sdp_test_offers.h"

namespace brevanta::rtc {
namespace {

using Direction = Description::Direction;
using ::testing::TestWithParam;

// One offer and what parsing it must yield. videoSsrcs must not be empty, because the first one is
// used to look up the cname.
struct OfferCase {
  const char* name;
  const char* sdp;
  int videoPt;
  const char* videoFormat;
  int rtxPt;
  std::vector<uint32_t> videoSsrcs;
  size_t videoCandidates;
};

class GatewayOffer : public TestWithParam<OfferCase> {};

TEST_P(GatewayOffer, ParsesWhatTheSubscriberReads) {
  const OfferCase& c = GetParam();
  Description offer(c.sdp, "offer");
  EXPECT_EQ(offer.type(), Description::Type::Offer);
  // ASSERT instead of EXPECT: the lines below dereference the sections and would crash on a null
  // pointer.
  ASSERT_EQ(offer.mediaCount(), 2);
  EXPECT_EQ(offer.bundleMids(), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(offer.role(), Description::Role::ActPass);
  ASSERT_TRUE(offer.fingerprint());
  EXPECT_EQ(offer.fingerprint()->algorithm, "sha-256");
  // The two offers carry different fingerprints; payload type 107 identifies the H264 one.
  EXPECT_EQ(offer.fingerprint()->value.substr(0, 5), c.videoPt == 107 ? "51:B2" : "AA:BB");

  const auto* video = offer.media(0);
  EXPECT_EQ(video->type(), "video");
  EXPECT_EQ(video->mid(), "0");
  EXPECT_EQ(offer.indexOfMid("1"), 1);
  EXPECT_EQ(video->direction(), Direction::SendOnly);
  EXPECT_EQ(video->payloadTypes(), (std::vector<int>{c.videoPt, c.rtxPt}));
  ASSERT_NE(video->rtpMap(c.videoPt), nullptr);
  EXPECT_EQ(video->rtpMap(c.videoPt)->format, c.videoFormat);
  EXPECT_EQ(video->rtpMap(c.videoPt)->clockRate, 90000);
  EXPECT_EQ(video->rtpMap(c.rtxPt)->format, "rtx");
  // The apt parameter ties the retransmission payload type to the codec it repeats, for example
  // "apt=107" for 108.
  EXPECT_EQ(video->rtpMap(c.rtxPt)->fmtps, (std::vector<std::string>{"apt=" + std::to_string(c.videoPt)}));
  EXPECT_EQ(video->rtpMap(c.videoPt)->rtcpFbs.size(), 5u);
  // Looking up an absent payload type must give null and not create an entry.
  EXPECT_EQ(video->rtpMap(55), nullptr);
  EXPECT_EQ(video->getSSRCs(), c.videoSsrcs);
  EXPECT_EQ(video->getCNameForSsrc(c.videoSsrcs[0]), "janus");
  EXPECT_EQ(video->msid(), "janus janus0");
  EXPECT_EQ(video->candidates().size(), c.videoCandidates);

  const auto* audio = offer.mediaByMid("1");
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->type(), "audio");
  EXPECT_EQ(audio->rtpMap(111)->format, "opus");
  EXPECT_EQ(audio->rtpMap(111)->encParams, "2");
}

TEST_P(GatewayOffer, SurvivesARoundTrip) {
  Description first(GetParam().sdp, "offer");
  Description second(first.generateSdp(), "offer");
  // Compares generated text with generated text, since generation uses its own line order and need
  // not match the input. It also shows the session id survives, as a newly drawn one would differ.
  EXPECT_EQ(second.generateSdp(), first.generateSdp());
  ASSERT_EQ(second.mediaCount(), first.mediaCount());
  for (int i = 0; i < first.mediaCount(); ++i) {
    const auto* a = first.media(i);
    const auto* b = second.media(i);
    EXPECT_EQ(b->mid(), a->mid());
    EXPECT_EQ(b->direction(), a->direction());
    EXPECT_EQ(b->payloadTypes(), a->payloadTypes());
    EXPECT_EQ(b->attributes(), a->attributes());  // extmap and ssrc-group lines kept verbatim
    EXPECT_EQ(b->getSSRCs(), a->getSSRCs());
    EXPECT_EQ(b->candidates(), a->candidates());
    EXPECT_EQ(b->candidatesEnded(), a->candidatesEnded());
    for (int pt : a->payloadTypes()) {
      // Dereferenced without a check, so each payload type in these offers needs its own map.
      EXPECT_EQ(b->rtpMap(pt)->fmtps, a->rtpMap(pt)->fmtps);
      EXPECT_EQ(b->rtpMap(pt)->rtcpFbs, a->rtpMap(pt)->rtcpFbs);
    }
  }
  EXPECT_EQ(second.iceUfrag(), first.iceUfrag());
  EXPECT_EQ(second.icePwd(), first.icePwd());
  EXPECT_EQ(second.fingerprint()->value, first.fingerprint()->value);
}

// From five feedback kinds and a retransmission format in the offer, the answer must keep one
// payload type and three kinds.
TEST_P(GatewayOffer, AnswerKeepsTheCodecAndItsFeedbackOnly) {
  const OfferCase& c = GetParam();
  Description answer = answerSkeleton(Description(c.sdp, "offer"));
  EXPECT_EQ(answer.type(), Description::Type::Answer);
  EXPECT_EQ(answer.role(), Description::Role::Active);
  ASSERT_EQ(answer.mediaCount(), 2);

  const auto* video = answer.media(0);
  EXPECT_EQ(video->mid(), "0");
  // The offer sends only, so the answer has to mirror that as receive only.
  EXPECT_EQ(video->direction(), Direction::RecvOnly);
  EXPECT_EQ(video->payloadTypes(), std::vector<int>{c.videoPt});
  EXPECT_EQ(video->rtpMap(c.videoPt)->rtcpFbs, (std::vector<std::string>{"nack", "nack pli", "goog-remb"}));
  EXPECT_TRUE(video->attributes().empty());
  EXPECT_TRUE(video->getSSRCs().empty());

  const auto* audio = answer.media(1);
  EXPECT_EQ(audio->payloadTypes(), std::vector<int>{111});
  EXPECT_TRUE(audio->rtpMap(111)->rtcpFbs.empty());

  const std::string text = answer.generateSdp();
  // Searching the whole text also catches leftovers in places the getters above do not cover.
  for (const char* dropped : {"rtx", "transport-cc", "extmap", "ssrc-group", "ccm fir", "apt="}) {
    EXPECT_EQ(text.find(dropped), std::string::npos) << dropped;
  }
  EXPECT_NE(text.find("a=group:BUNDLE 0 1\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=setup:active\r\n"), std::string::npos);
}

// The last argument names each run after its case, giving test names that end in H264 or H265.
INSTANTIATE_TEST_SUITE_P(
    Sdp, GatewayOffer,
    ::testing::Values(OfferCase{"H264", testing::kGatewayH264Offer, 107, "H264", 108, {3030461456, 1869808787}, 1},
                      OfferCase{"H265", testing::kGatewayH265Offer, 100, "H265", 101, {11, 12}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Video offers VP8 and H264, of which 97 is taken; audio offers payload type 0 without an rtpmap
// and is refused.
TEST(DescriptionAnswer, SectionWithoutAUsableCodecIsRemoved) {
  Description offer(
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=mid:v\r\na=sendrecv\r\na=rtpmap:96 VP8/90000\r\n"
      "a=rtpmap:97 H264/90000\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:a\r\n",
      "offer");
  Description answer = answerSkeleton(offer);
  ASSERT_EQ(answer.mediaCount(), 2);
  EXPECT_EQ(answer.media(0)->payloadTypes(), std::vector<int>{97});  // first one we can read
  // SendRecv is its own mirror, so the direction stays as offered.
  EXPECT_EQ(answer.media(0)->direction(), Direction::SendRecv);
  EXPECT_TRUE(answer.media(1)->isRemoved());
  const std::string text = answer.generateSdp();
  // The refused section keeps its place in the answer with port 0, so both sides still count the
  // same sections.
  EXPECT_NE(text.find("m=audio 0 "), std::string::npos);
  // The line end straight after "v" proves that the removed section's mid is not in the group.
  EXPECT_NE(text.find("a=group:BUNDLE v\r\n"), std::string::npos);
}

// Running both orders shows that the choice rests on the codec and not on its position in the m=
// line.
TEST(DescriptionAnswer, H265IsChosenOverH264WhateverTheOfferOrder) {
  for (const char* order : {"96 97", "97 96"}) {
    Description offer(std::string("v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF ") + order +
                          "\r\na=mid:v\r\na=sendonly\r\na=rtpmap:96 H264/90000\r\n"
                          "a=rtpmap:97 H265/90000\r\n",
                      "offer");
    Description answer = answerSkeleton(offer);
    ASSERT_EQ(answer.mediaCount(), 1);
    EXPECT_EQ(answer.media(0)->payloadTypes(), std::vector<int>{97}) << order;
  }
}

TEST(DescriptionOffer, PublisherSectionsAreWrittenAsTheGatewayNeedsThem) {
  // Empty text gives a description with no sections and a random session id.
  Description offer({}, Description::Type::Offer);
  offer.setIceCredentials("ufrag", "password-of-22-chars!!");
  offer.setIceOptions({"trickle"});
  offer.setFingerprint({"sha-256", "AB:CD"});
  Description::Video video("video", Direction::SendOnly);
  video.addH264Codec(98, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f");
  // Stream and track id are joined, so both the section's msid and the SSRC's msid read "brevanta
  // video0".
  video.addSSRC(12345, "brevanta-video", "brevanta", "video0");
  Description::Audio audio("audio", Direction::SendOnly);
  audio.addOpusCodec(111, "minptime=10;useinbandfec=1;maxaveragebitrate=64000;stereo=1;sprop-stereo=1");
  audio.addSSRC(777, "brevanta-audio", "brevanta", "audio0");
  EXPECT_EQ(offer.addMedia(video), 0);
  EXPECT_EQ(offer.addMedia(audio), 1);

  // The bare line end is part of each expected string below. It keeps "nack" from being satisfied
  // by the "nack pli" line.
  const std::string text = offer.generateSdp("\n");
  for (const char* line :
       {"a=group:BUNDLE video audio\n", "m=video 9 UDP/TLS/RTP/SAVPF 98\n", "a=mid:video\n", "a=sendonly\n",
        "a=rtcp-mux\n", "a=ice-ufrag:ufrag\n", "a=ice-options:trickle\n", "a=fingerprint:sha-256 AB:CD\n",
        "a=setup:actpass\n", "a=rtpmap:98 H264/90000\n", "a=rtcp-fb:98 nack\n", "a=rtcp-fb:98 nack pli\n",
        "a=rtcp-fb:98 goog-remb\n",
        "a=fmtp:98 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f\n",
        "a=msid:brevanta video0\n", "a=ssrc:12345 cname:brevanta-video\n", "a=ssrc:12345 msid:brevanta video0\n",
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\n", "a=rtpmap:111 opus/48000/2\n", "a=ssrc:777 cname:brevanta-audio\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text.find("extmap"), std::string::npos);

  Description::Video h265("video");
  h265.addH265Codec(98);
  offer.addMedia(h265);  // same mid: replaces
  EXPECT_EQ(offer.mediaCount(), 2);
  const std::string replaced = offer.generateSdp();
  EXPECT_NE(replaced.find("a=rtpmap:98 H265/90000\r\n"), std::string::npos);
  // H265 has no default fmtp, so an fmtp line for 98 could come just from the old H264 section and
  // would show that it was merged instead of replaced.
  EXPECT_EQ(replaced.find("a=fmtp:98"), std::string::npos);
}

TEST(DescriptionCandidates, AddedByMidAndEnded) {
  Description d(testing::kGatewayH265Offer, "offer");
  // This candidate is written with "a=" and upper-case UDP, the next one without the prefix and in
  // lower case; both forms must be accepted.
  d.addCandidate(Candidate("a=candidate:2 1 UDP 100 10.99.0.2 5000 typ host", "1"));
  d.addCandidate(Candidate("candidate:3 1 udp 90 10.99.0.2 5001 typ host", "missing"));
  // Results are grouped by section, so the candidate added second comes first here.
  auto all = d.candidates();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].mid(), "0");  // an unknown mid goes to the first section
  EXPECT_EQ(all[1].mid(), "1");
  EXPECT_FALSE(d.ended());
  d.endCandidates();
  // Going through text checks that the end marker and both candidates are really written and read
  // back.
  Description again(d.generateSdp(), "offer");
  EXPECT_TRUE(again.ended());
  EXPECT_EQ(again.candidates().size(), 2u);
}

TEST(DescriptionType, TextsAndLenientParsing) {
  EXPECT_EQ(Description("", "answer").type(), Description::Type::Answer);
  EXPECT_EQ(Description("", "bogus").type(), Description::Type::Unspec);
  EXPECT_EQ(Description::typeToString(Description::Type::Offer), "offer");
  // Broken lines are skipped, never thrown on.
  Description broken("m=\na=rtpmap:999 H264/90000\nm=video 9 RTP 300 x 96\na=rtpmap:96 H264/abc\na=ssrc:x cname:y\n"
                     "a=fmtp:96\na=candidate:garbage\na=mid:v\n",
                     "offer");
  // The bare "m=" has too few words to open a section, so just the video one counts.
  ASSERT_EQ(broken.mediaCount(), 1);
  EXPECT_EQ(broken.media(0)->payloadTypes(), std::vector<int>{96});
  // The clock "abc" is refused before an entry is made, and "fmtp:96" without parameters does not
  // create one either.
  EXPECT_EQ(broken.media(0)->rtpMap(96), nullptr);
  EXPECT_TRUE(broken.media(0)->candidates().empty());
  // The mid stands on the last line, so reading it shows that parsing went on past the broken
  // ones.
  EXPECT_EQ(broken.media(0)->mid(), "v");
}

}  // namespace
}  // namespace brevanta::rtc
