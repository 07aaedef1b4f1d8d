/*
 * Exercises the candidate conversions against a fixed two-section offer, and the gate that holds
 * remote candidates back until it is opened with a peer connection. The tests that apply
 * candidates use a real peer connection; the gate tests replace the applying step with a recorder,
 * so that only queueing and order are under test. Refusals and a full queue show up as captured
 * log lines.
 */
#include "janus/candidates.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "janus/log.h"
#include "janus/remote_candidate_gate.h"

namespace brevanta::janus {
namespace {

// An offer shaped like the gateway's: two bundled sections, no candidates inside.
constexpr const char* kRemoteOffer =
    "v=0\r\n"
    "o=- 1 1 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE video audio\r\n"
    "a=fingerprint:sha-256 98:60:4A:0C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:8F:B9\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 98\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "a=sendonly\r\n"
    "a=mid:video\r\n"
    "a=rtcp-mux\r\n"
    "a=ice-ufrag:qBjZ\r\n"
    "a=ice-pwd:XWf/WOs39JxJ3HX97JAji0\r\n"
    "a=setup:actpass\r\n"
    "a=rtpmap:98 H264/90000\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "a=sendonly\r\n"
    "a=mid:audio\r\n"
    "a=rtcp-mux\r\n"
    "a=ice-ufrag:qBjZ\r\n"
    "a=ice-pwd:XWf/WOs39JxJ3HX97JAji0\r\n"
    "a=setup:actpass\r\n"
    "a=rtpmap:111 opus/48000/2\r\n";

// Written without a leading "a="; the prefixed form is tried below as well.
constexpr const char* kCandidate = "candidate:1 1 udp 2015363327 127.0.0.1 20852 typ host";

// Collects log lines for as long as it lives. The sink holds this object's address, so the
// destructor has to take it out before the lines go.
class LogCapture {
public:
  LogCapture() {
    setLog([this](const std::string& line) { lines.push_back(line); });
  }
  ~LogCapture() { setLog(nullptr); }
  std::vector<std::string> lines;
};

std::shared_ptr<rtc::PeerConnection> answeringPeer() {
  rtc::Configuration configuration;
  configuration.disableAutoNegotiation = true;
  return std::make_shared<rtc::PeerConnection>(configuration);
}

TEST(RemoteCandidateMidTest, TakesTheMidOrTheSectionAtTheIndex) {
  const rtc::Description remote(kRemoteOffer, rtc::Description::Type::Offer);
  ASSERT_EQ(remote.mediaCount(), 2);
  struct Case {
    Json candidate;
    std::string mid;
  };
  // Section 0 is video and section 1 audio. A mid that is empty or not text gives way to the
  // index. An index that is missing or not an integer counts as 0, hence video; one outside 0 to 1
  // gives no mid. The last, 2^32, catches a cast made before the range check.
  const std::vector<Case> cases = {
      {{{"sdpMid", "audio"}, {"sdpMLineIndex", 0}}, "audio"},
      {{{"sdpMLineIndex", 1}}, "audio"},
      {{{"sdpMid", ""}, {"sdpMLineIndex", 1}}, "audio"},
      {{{"sdpMid", 5}, {"sdpMLineIndex", 1}}, "audio"},
      {Json::object(), "video"},
      {{{"sdpMLineIndex", "1"}}, "video"},
      {{{"sdpMLineIndex", 2}}, ""},
      {{{"sdpMLineIndex", -1}}, ""},
      {{{"sdpMLineIndex", 4294967296}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.candidate.dump());
    EXPECT_EQ(remoteCandidateMid(c.candidate, &remote), c.mid);
  }
  EXPECT_EQ(remoteCandidateMid({{"sdpMLineIndex", 1}}, nullptr), "") << "no remote description yet";
}

TEST(ApplyRemoteCandidateTest, AddsGoodCandidatesAndLogsRefusals) {
  LogCapture log;
  auto peer = answeringPeer();
  // Before the remote description the connection refuses; the refusal is logged, nothing thrown.
  applyRemoteCandidate(*peer, {{"candidate", kCandidate}, {"sdpMid", "video"}});
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].rfind("remote candidate rejected: ", 0), 0u) << log.lines[0];

  peer->setRemoteDescription(rtc::Description(kRemoteOffer, rtc::Description::Type::Offer));
  log.lines.clear();
  // None of these six may log. The first four are dropped before they reach the connection; the
  // last two must be accepted, one placed by its index and one carrying the "a=" prefix.
  applyRemoteCandidate(*peer, {{"completed", true}});
  applyRemoteCandidate(*peer, {{"candidate", ""}, {"sdpMid", "video"}});
  applyRemoteCandidate(*peer, {{"sdpMid", "video"}});
  applyRemoteCandidate(*peer, Json::array());
  applyRemoteCandidate(*peer, {{"candidate", kCandidate}, {"sdpMLineIndex", 1}});
  applyRemoteCandidate(*peer, {{"candidate", std::string("a=") + kCandidate}, {"sdpMid", "video"}});
  EXPECT_TRUE(log.lines.empty()) << log.lines[0];

  // The remote description is set by now, so this refusal is down to the text itself.
  applyRemoteCandidate(*peer, {{"candidate", "candidate:not a candidate"}, {"sdpMid", "video"}});
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].rfind("remote candidate rejected: ", 0), 0u) << log.lines[0];
  peer->close();
}

TEST(CandidateToJsonTest, WritesTheTrickleFormWithTheSectionIndex) {
  rtc::Description local(kRemoteOffer, rtc::Description::Type::Offer);
  const rtc::Candidate audio(kCandidate, "audio");
  // The keys come out in alphabetical order, and the candidate's text gains an "a=" that it was
  // not built with.
  EXPECT_EQ(writeJson(candidateToJson(audio, local)),
            std::string(R"({"candidate":"a=)") + kCandidate + R"(","sdpMLineIndex":1,"sdpMid":"audio"})");
  EXPECT_EQ(candidateToJson(rtc::Candidate(kCandidate, "video"), local)["sdpMLineIndex"], 0);
  // No section has the mid "data", so the index falls back to 0, the value that video gets by
  // right.
  EXPECT_EQ(candidateToJson(rtc::Candidate(kCandidate, "data"), local)["sdpMLineIndex"], 0);
  EXPECT_EQ(candidateToJson(audio, std::nullopt)["sdpMLineIndex"], 0);
}

class RecordingGate {
public:
  std::vector<std::string> applied;
  // The callback holds this object's address, so a RecordingGate must not be copied or moved.
  RemoteCandidateGate gate{[this](rtc::PeerConnection&, const Json& c) { applied.push_back(c.value("candidate", "")); }};
};

TEST(RemoteCandidateGateTest, HoldsCandidatesUntilOpenedThenAppliesEachOnceInOrder) {
  RecordingGate recording;
  auto peer = answeringPeer();
  // The gateway trickles before the peer connection exists at all.
  recording.gate.add(nullptr, {{"candidate", "c1"}});
  // Even with a peer at hand, a candidate waits while the gate is closed.
  recording.gate.add(peer, {{"candidate", "c2"}});
  EXPECT_TRUE(recording.applied.empty());
  recording.gate.open(peer);
  EXPECT_EQ(recording.applied, (std::vector<std::string>{"c1", "c2"}));
  recording.gate.add(peer, {{"candidate", "c3"}});
  // Opening again must not apply the queue a second time.
  recording.gate.open(peer);
  EXPECT_EQ(recording.applied, (std::vector<std::string>{"c1", "c2", "c3"}));
}

TEST(RemoteCandidateGateTest, BoundsTheQueueAndSaysSoOnce) {
  LogCapture log;
  RecordingGate recording;
  // Ten more than fit. The newest are the ones dropped, so the last applied is number kMaxQueued -
  // 1, and ten drops make one log line.
  for (size_t i = 0; i < RemoteCandidateGate::kMaxQueued + 10; ++i) {
    recording.gate.add(nullptr, {{"candidate", "c" + std::to_string(i)}});
  }
  EXPECT_EQ(log.lines.size(), 1u);
  recording.gate.open(answeringPeer());
  ASSERT_EQ(recording.applied.size(), RemoteCandidateGate::kMaxQueued);
  EXPECT_EQ(recording.applied.back(), "c" + std::to_string(RemoteCandidateGate::kMaxQueued - 1));
}

}  // namespace
}  // namespace brevanta::janus
