// Two of our own peer connections over the veth pair of scripts/netns-run.
#include "rtc/peer_connection.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "rtc/peer_pair_test_support.h"

namespace brevanta::rtc {
namespace {

using namespace std::chrono_literals;
using testing::PeerPair;
using State = PeerConnection::State;

// Drives peer connections inside one process through negotiation, media, silence, re-offers,
// failures and closing, and checks the events they report. In the paired tests,
// setLocalDescription on A sets off the whole exchange with B, and the pair's rewrite hooks can
// alter the SDP on its way. Hand-built RTP packets enter at Track::send and are collected by an
// Inbox on the other side. Callbacks arrive on the connections' own threads, so the tests wait
// with time limits, and whatever a callback refers to has to be declared before the connection
// that calls it.
binary rtpPacket(uint8_t pt, uint16_t seq, uint32_t ssrc, const std::string& payload) {
  binary p(12);
  // Version 2 with no padding, extension or CSRC entries, so the header is exactly 12 bytes. Bytes
  // 4 to 7, the timestamp, stay zero.
  p[0] = byte{0x80};
  // A payload type below 128 leaves the marker bit, the top bit of this byte, clear.
  p[1] = byte{pt};
  p[2] = byte(seq >> 8);
  p[3] = byte(seq & 0xff);
  // Network byte order: SSRC 1111 is 0x457 and becomes 00 00 04 57.
  for (int i = 0; i < 4; ++i) p[8 + i] = byte((ssrc >> (24 - 8 * i)) & 0xff);
  for (char c : payload) p.push_back(byte(c));
  return p;
}

// Skips a fixed 12-byte header, which holds for packets from rtpPacket; one with CSRC entries or
// an extension would leave header bytes in the result. A packet of 12 bytes or fewer gives an
// empty string.
std::string payloadOf(const binary& packet) {
  return packet.size() <= 12 ? std::string() : std::string(reinterpret_cast<const char*>(packet.data()) + 12,
                                                           packet.size() - 12);
}

// The payload type is 98 in every section made here, so the tests' video packets must use 98 too.
// The names derive from the mid: "video" gives "cname-video" and "video0".
Description::Video videoSection(const std::string& mid, uint32_t ssrc,
                                Description::Direction direction = Description::Direction::SendRecv) {
  Description::Video v(mid, direction);
  v.addH264Codec(98);
  v.addSSRC(ssrc, "cname-" + mid, "stream", mid + "0");
  return v;
}

// Collects every RTP payload a track's onMessage receives.
struct Inbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> payloads;

  // The callback keeps a pointer to this inbox, so the inbox must outlive the track's use of it.
  // Payloads that arrived before attach are not collected.
  void attach(Track& track) {
    // Wakes the test under the lock: once the test has seen the last payload it ends and the inbox is gone.
    track.onMessage([this](binary data) {
      std::lock_guard lock(mutex);
      payloads.push_back(payloadOf(data));
      changed.notify_all();
    });
  }
  // Searches everything received so far, so a payload that came before the call counts and order
  // is not checked. False means the time ran out, which a test can also use to show that something
  // did not arrive.
  bool waitFor(const std::string& payload, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
      return std::find(payloads.begin(), payloads.end(), payload) != payloads.end();
    });
  }
};

class PeerConnectionPair : public ::testing::Test {
protected:
  // Runs before each test body, those of the two parameterised classes derived from this fixture
  // included.
  void SetUp() override { testing::requireNetns(); }
};

// The offer says actpass, so B (answering "active") is the DTLS client; rewriting the offer to
// "active" makes A the client and B the server.
class BothDtlsRoles : public PeerConnectionPair, public ::testing::WithParamInterface<bool> {};

TEST_P(BothDtlsRoles, ConnectsAndCarriesRtpBothWays) {
  Inbox inboxA, inboxB;  // outlive the connections that call into them
  PeerPair pair;
  if (GetParam()) {
    pair.rewriteOffer = [](std::string sdp) {
      // The searched text is 15 characters long, and its replacement no longer contains it, so the
      // loop ends once every section has been rewritten.
      for (size_t at; (at = sdp.find("a=setup:actpass")) != std::string::npos;) {
        sdp.replace(at, 15, "a=setup:active");
      }
      return sdp;
    };
  }
  auto trackA = pair.a->addTrack(videoSection("video", 1111));
  pair.a->setLocalDescription();
  ASSERT_TRUE(pair.eventsA.waitForState(State::Connected)) << "A never connected";
  ASSERT_TRUE(pair.eventsB.waitForState(State::Connected)) << "B never connected";
  // setLocalDescription was called on this thread, so a callback recorded here would have run
  // inside that call.
  EXPECT_FALSE(pair.eventsA.ranOn(std::this_thread::get_id())) << "a callback ran inside the caller's call";
  EXPECT_TRUE(pair.a->localDescription().has_value());
  EXPECT_EQ(pair.a->remoteDescription()->type(), Description::Type::Answer);
  EXPECT_EQ(pair.b->remoteDescription()->type(), Description::Type::Offer);
  const std::string answer = pair.b->localDescription()->generateSdp();
  // The answer has to take the opposite role: passive when the offer was rewritten to active,
  // active when it was left at actpass.
  EXPECT_NE(answer.find(GetParam() ? "a=setup:passive" : "a=setup:active"), std::string::npos) << answer;

  std::shared_ptr<Track> trackB;
  {
    std::lock_guard lock(pair.eventsB.mutex);
    ASSERT_EQ(pair.eventsB.tracks.size(), 1u);
    // Copied out so that the track can be used after the lock is released.
    trackB = pair.eventsB.tracks[0];
    // onTrack came before the answer went out, and the answer before B's first candidate.
    ASSERT_GE(pair.eventsB.order.size(), 2u);
    EXPECT_EQ(pair.eventsB.order[0], "track:video");
    EXPECT_EQ(pair.eventsB.order[1], "description");
    for (const Candidate& c : pair.eventsB.candidates) EXPECT_EQ(c.mid(), "video");
  }
  {
    std::lock_guard lock(pair.eventsA.mutex);
    EXPECT_EQ(pair.eventsA.order.front(), "description");
    // The initial New is not reported; the first change to be seen is Connecting.
    EXPECT_EQ(pair.eventsA.states.front(), State::Connecting);
  }
  // Gathering can finish after the connection is already up, so Connected does not imply Complete.
  ASSERT_TRUE(pair.eventsA.waitFor([&] {
    return !pair.eventsA.gathering.empty() && pair.eventsA.gathering.back() == PeerConnection::GatheringState::Complete;
  }));
  EXPECT_EQ(pair.eventsA.gathering.front(), PeerConnection::GatheringState::InProgress);

  EXPECT_TRUE(trackA->isOpen());
  EXPECT_TRUE(trackB->isOpen());
  // Both inboxes are attached before anything is sent, since they only collect what arrives
  // afterwards.
  inboxA.attach(*trackA);
  inboxB.attach(*trackB);
  const binary forward = rtpPacket(98, 1, 1111, "from A");
  ASSERT_TRUE(trackA->send(forward.data(), forward.size()));
  EXPECT_TRUE(inboxB.waitFor("from A"));
  // B's reply carries an SSRC nobody signalled: it is routed by payload type.
  const binary back = rtpPacket(98, 1, 2222, "from B");
  ASSERT_TRUE(trackB->send(back.data(), back.size()));
  EXPECT_TRUE(inboxA.waitFor("from B"));
}

INSTANTIATE_TEST_SUITE_P(Roles, BothDtlsRoles, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OffererIsClient" : "OffererIsServer"; });

TEST_F(PeerConnectionPair, ConnectsOnCandidatesCarriedInsideTheAnswer) {
  PeerPair pair;
  pair.embedAnswerCandidates = true;
  pair.a->addTrack(videoSection("video", 1));
  pair.a->setLocalDescription();
  ASSERT_TRUE(pair.eventsA.waitForState(State::Connected)) << "A ignored the answer's a=candidate lines";
  ASSERT_TRUE(pair.eventsB.waitForState(State::Connected));
  // The remote description keeps the candidates that came inside the answer and writes them out
  // again.
  const std::string remote = pair.a->remoteDescription()->generateSdp();
  EXPECT_NE(remote.find("a=candidate:"), std::string::npos) << remote;
}

TEST_F(PeerConnectionPair, IceFailureWhenEveryCandidateIsDeadFailsTheConnection) {
  testing::PeerEvents events;  // outlives the connection's callbacks
  PeerConnection pc;
  pc.onStateChange([&](State s) { events.note([&] { events.states.push_back(s); }); });
  pc.addTrack(videoSection("video", 1));
  pc.setLocalDescription();
  // An answer whose only candidate leads nowhere, and that says there will be no others.
  Description answer(pc.localDescription()->generateSdp(), Description::Type::Answer);
  // The text comes from this connection's own offer, which supplies the sections and a
  // fingerprint. The role is replaced because an answer has to settle on one side, and the
  // credentials so that the remote peer is not the connection itself.
  answer.setRole(Description::Role::Active);
  answer.setIceCredentials("deadbeef", "0123456789abcdefghijklmn");
  answer.addCandidate(Candidate("candidate:1 1 UDP 2130706431 10.99.0.2 9 typ host", "video"));
  answer.endCandidates();
  pc.setRemoteDescription(answer);
  // libnice gives up in a few seconds once told of the end; without it only our 30 s bound would.
  ASSERT_TRUE(events.waitForState(State::Failed, 20s));
  // Failed must be reached without Connected ever being reported on the way.
  EXPECT_FALSE(events.sawState(State::Connected));
}

TEST_F(PeerConnectionPair, WrongFingerprintFailsTheConnection) {
  PeerPair pair;
  pair.rewriteAnswer = [](std::string sdp) {
    // The prefix is 22 characters long, so at + 22 is the first hex digit of the fingerprint. An A
    // becomes B and anything else becomes A: the digit always changes and the line stays well
    // formed.
    const size_t at = sdp.find("a=fingerprint:sha-256 ");
    if (at != std::string::npos) sdp[at + 22] = sdp[at + 22] == 'A' ? 'B' : 'A';
    return sdp;
  };
  pair.a->addTrack(videoSection("video", 1));
  pair.a->setLocalDescription();
  // Only the answer was altered, so it is A that finds B's certificate at odds with the signalled
  // fingerprint.
  ASSERT_TRUE(pair.eventsA.waitForState(State::Failed)) << "A accepted a certificate it was not told of";
  EXPECT_FALSE(pair.eventsA.sawState(State::Connected));
  // B hears the alert (or never finishes); either way it never gets keys.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(pair.eventsB.sawState(State::Connected));
}

class CloseFromEitherSide : public PeerConnectionPair, public ::testing::WithParamInterface<bool> {};

TEST_P(CloseFromEitherSide, ReportsClosedOnBothAndDropsCallbacks) {
  PeerPair pair;
  pair.a->addTrack(videoSection("video", 1));
  pair.a->setLocalDescription();
  ASSERT_TRUE(pair.eventsA.waitForState(State::Connected));
  ASSERT_TRUE(pair.eventsB.waitForState(State::Connected));
  // The parameter picks the side that closes: true is the offerer A, false the answerer B.
  PeerConnection& closer = GetParam() ? *pair.a : *pair.b;
  testing::PeerEvents& closerEvents = GetParam() ? pair.eventsA : pair.eventsB;
  testing::PeerEvents& otherEvents = GetParam() ? pair.eventsB : pair.eventsA;
  closer.close();
  // Closed is reported on the connection's own thread and not inside close(), hence the wait.
  ASSERT_TRUE(closerEvents.waitForState(State::Closed));
  ASSERT_TRUE(otherEvents.waitForState(State::Closed)) << "close_notify did not reach the other side";
  EXPECT_EQ(closer.state(), State::Closed);
  EXPECT_THROW(closer.setLocalDescription(), std::logic_error);
  closer.close();  // a second close reports nothing more
  // Gives a wrongly repeated report time to arrive before the count is taken.
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(closerEvents.mutex);
  EXPECT_EQ(std::count(closerEvents.states.begin(), closerEvents.states.end(), State::Closed), 1);
}

INSTANTIATE_TEST_SUITE_P(Sides, CloseFromEitherSide, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Offerer" : "Answerer"; });

TEST_F(PeerConnectionPair, DestroyedFromItsOwnCallback) {
  PeerPair pair;
  pair.a->addTrack(videoSection("video", 1));
  // `destroyed` is set once the destructor has returned inside the callback, `released` when the
  // last copy of the sentinel goes. A shared_ptr made from a null pointer still runs its deleter.
  std::promise<void> destroyed, released;
  // Held only by the callback below: it goes once B has dropped its callbacks.
  auto sentinel = std::shared_ptr<void>(nullptr, [&released](void*) { released.set_value(); });
  // Replaces the recording callback: B is destroyed on its own thread, inside its own callback.
  pair.b->onStateChange([&, sentinel](State s) {
    if (s == State::Connected) {
      // The destructor runs on the connection's own thread here, so it cannot wait for that thread
      // to end. The connection calls a copy of the callback, which keeps the captures alive for
      // the next line.
      pair.b.reset();
      destroyed.set_value();
    }
  });
  // Drops the test's own reference. While it was held, `released` could not be set, whatever B did
  // with its callbacks.
  sentinel.reset();
  pair.a->setLocalDescription();
  ASSERT_EQ(destroyed.get_future().wait_for(15s), std::future_status::ready);
  // Its destructor said goodbye over DTLS.
  EXPECT_TRUE(pair.eventsA.waitForState(State::Closed));
  EXPECT_EQ(released.get_future().wait_for(15s), std::future_status::ready);
}

TEST_F(PeerConnectionPair, SilenceMeansDisconnectedUntilTrafficResumes) {
  PeerPair pair;
  auto trackA = pair.a->addTrack(videoSection("video", 1));
  pair.a->setLocalDescription();
  ASSERT_TRUE(pair.eventsA.waitForState(State::Connected));
  ASSERT_TRUE(pair.eventsB.waitForState(State::Connected));
  // Nothing flows either way now (no media, no RTCP handlers).
  ASSERT_TRUE(pair.eventsB.waitForState(State::Disconnected, 8s));
  // Silence alone must not count as a failure, which would leave nothing to resume.
  EXPECT_FALSE(pair.eventsB.sawState(State::Failed));
  const binary packet = rtpPacket(98, 7, 1, "wake up");
  // A has heard nothing either, yet sending must still work: it is this packet that brings B back.
  ASSERT_TRUE(trackA->send(packet.data(), packet.size()));
  EXPECT_TRUE(pair.eventsB.waitForState(State::Connected, 3s));
}

TEST_F(PeerConnectionPair, ReofferTurnsASectionInactiveAndAddsOneOnTheSameTransport) {
  Inbox inboxB, audioInbox;  // outlive the connections that call into them
  PeerPair pair;
  auto video = pair.a->addTrack(videoSection("video", 10));
  pair.a->setLocalDescription();
  ASSERT_TRUE(pair.eventsA.waitForState(State::Connected));
  ASSERT_TRUE(pair.eventsB.waitForState(State::Connected));
  std::shared_ptr<Track> videoB;
  {
    std::lock_guard lock(pair.eventsB.mutex);
    videoB = pair.eventsB.tracks.at(0);
  }
  inboxB.attach(*videoB);
  // Kept for comparison after the re-offer: a new ufrag would mean that ICE had been restarted.
  const std::string firstAnswerUfrag = *pair.b->localDescription()->iceUfrag();

  // The mid is already in use, so addTrack updates the existing track and returns it, now with the
  // new direction.
  auto same = pair.a->addTrack(videoSection("video", 10, Description::Direction::Inactive));
  EXPECT_EQ(same, video);
  Description::Audio audio("audio", Description::Direction::SendRecv);
  audio.addOpusCodec(111);
  audio.addSSRC(20, "cname-audio", "stream", "audio0");
  auto audioA = pair.a->addTrack(audio);
  // A second offer on the same connection, carrying both the changed video section and the new
  // audio one.
  pair.a->setLocalDescription();

  ASSERT_TRUE(pair.eventsB.waitFor([&] { return pair.eventsB.tracks.size() == 2; })) << "no onTrack for audio";
  std::shared_ptr<Track> audioB;
  {
    std::lock_guard lock(pair.eventsB.mutex);
    audioB = pair.eventsB.tracks[1];
  }
  EXPECT_EQ(audioB->mid(), "audio");
  EXPECT_TRUE(audioB->isOpen()) << "a section added later opens on the running transport";
  // Until the second answer has been applied, A still holds the first, which has one section.
  ASSERT_TRUE(pair.eventsA.waitFor([&] { return pair.a->remoteDescription()->mediaCount() == 2; }));
  EXPECT_EQ(videoB->description().direction(), Description::Direction::Inactive);
  EXPECT_EQ(*pair.b->localDescription()->iceUfrag(), firstAnswerUfrag);

  audioInbox.attach(*audioB);
  const binary inactive = rtpPacket(98, 2, 10, "video while inactive");
  const binary voice = rtpPacket(111, 1, 20, "voice");
  // The result is not checked, because an inactive section may refuse to send; what matters is
  // that B receives nothing.
  video->send(inactive.data(), inactive.size());
  ASSERT_TRUE(audioA->send(voice.data(), voice.size()));
  // The voice packet is sent after the video one, so its arrival shows that the path works; the
  // 300 ms below then allow for a late video packet.
  EXPECT_TRUE(audioInbox.waitFor("voice"));
  EXPECT_FALSE(inboxB.waitFor("video while inactive", 300ms));
  {
    std::lock_guard lock(pair.eventsA.mutex);
    // A's history has to hold a single Connected: a second would show that the transport was set
    // up anew.
    EXPECT_EQ(std::count(pair.eventsA.states.begin(), pair.eventsA.states.end(), State::Connected), 1)
        << "the re-offer reconnected instead of reusing the transport";
  }
}

TEST_F(PeerConnectionPair, RefusesDescriptionsItCannotUse) {
  PeerConnection pc;
  // ICE credentials are present and only the fingerprint is absent, so the refusal can be put down
  // to that alone.
  const std::string noFingerprint =
      "v=0\r\no=- 1 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
      "c=IN IP4 0.0.0.0\r\na=mid:audio\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
      "a=rtpmap:111 opus/48000/2\r\n";
  EXPECT_THROW(pc.setRemoteDescription(Description(noFingerprint, "offer")), std::invalid_argument);
  // Also shows that the refused description was not kept: the connection still counts as having no
  // remote description.
  EXPECT_THROW(pc.addRemoteCandidate(Candidate("candidate:1 1 UDP 1 10.99.0.1 9 typ host", "audio")),
               std::logic_error);
  pc.addTrack(videoSection("video", 5));
  PeerConnection other;
  // A sha-256 fingerprint is 95 characters long: 64 hex digits and 31 colons. The text has that
  // length only, as the test is about the absent offer.
  std::string answer = noFingerprint + "a=fingerprint:sha-256 " + std::string(95, 'A') + "\r\n";
  // std::invalid_argument derives from std::logic_error, so this expectation accepts either.
  EXPECT_THROW(other.setRemoteDescription(Description(answer, "answer")), std::logic_error)
      << "an answer to no offer";
}

}  // namespace
}  // namespace brevanta::rtc
