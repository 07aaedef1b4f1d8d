/*
 * Tests the transport by running a client and a server against each other in one process, then
 * checks the local certificate. Each send handler appends to the other end's inbox, and pump()
 * feeds the inboxes to receive() until both are empty. Both ends present the same process-wide
 * certificate, so its fingerprint is what each expects unless a test passes another. Only the
 * retransmission test depends on real time.
 */
#include "rtc/dtls_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>

#include "rtc/certificate.h"

namespace brevanta::rtc {
namespace {

using Datagram = std::vector<std::byte>;

// Two transports joined by an in-memory datagram pipe, run on the test's thread.
struct Pipe {
  // The handlers hold references to both ends, so a Pipe has to stay at its address while its
  // transports are in use.
  struct End {
    std::unique_ptr<DtlsTransport> dtls;
    std::deque<Datagram> inbox;
    std::vector<DtlsTransport::State> states;
    std::string reason;
    // Counts outgoing datagrams of this end still to be thrown away before they reach the peer.
    int dropNext = 0;
  };
  End client, server;

  explicit Pipe(std::string clientExpects = localCertificate()->fingerprint,
                std::string serverExpects = localCertificate()->fingerprint) {
    client.dtls = make(DtlsTransport::Role::Client, clientExpects, client, server);
    server.dtls = make(DtlsTransport::Role::Server, serverExpects, server, client);
  }

  static std::unique_ptr<DtlsTransport> make(DtlsTransport::Role role, std::string fp, End& self, End& peer) {
    DtlsTransport::Handlers h;
    h.send = [&self, &peer](const std::byte* d, size_t n) {
      if (self.dropNext > 0) {
        --self.dropNext;
        return;
      }
      // Queued, not handed over at once: a direct receive() could make the peer answer while the
      // sender is still inside its own OpenSSL call.
      peer.inbox.emplace_back(d, d + n);
    };
    h.stateChanged = [&self](DtlsTransport::State s, const std::string& reason) {
      self.states.push_back(s);
      self.reason = reason;
    };
    return std::make_unique<DtlsTransport>(role, std::move(fp), std::move(h));
  }

  // Delivers queued datagrams until both sides are quiet.
  void pump() {
    // The limit of 100 rounds ends the test run even if the two sides keep answering each other.
    for (int i = 0; i < 100 && (!client.inbox.empty() || !server.inbox.empty()); ++i) {
      for (End* e : {&client, &server}) {
        while (!e->inbox.empty()) {
          Datagram d = std::move(e->inbox.front());
          e->inbox.pop_front();
          e->dtls->receive(d.data(), d.size());
        }
      }
    }
  }
};

TEST(DtlsTransport, HandshakeAgreesOnMirroredSrtpKeysAndCloses) {
  Pipe p;
  p.client.dtls->start();
  p.server.dtls->start();
  p.pump();
  ASSERT_EQ(p.client.dtls->state(), DtlsTransport::State::Connected) << p.client.reason;
  ASSERT_EQ(p.server.dtls->state(), DtlsTransport::State::Connected) << p.server.reason;
  const auto ck = p.client.dtls->srtpKeys();
  const auto sk = p.server.dtls->srtpKeys();
  ASSERT_TRUE(ck && sk);
  EXPECT_EQ(ck->profile, sk->profile);
  EXPECT_EQ(ck->local, sk->remote);
  EXPECT_EQ(ck->remote, sk->local);
  // Without this, identical keys for both directions would pass the two mirror checks above.
  EXPECT_NE(ck->local, ck->remote);

  // The keys drive working SRTP sessions in both directions.
  std::string error;
  auto a = SrtpSession::create(*ck, &error);
  auto b = SrtpSession::create(*sk, &error);
  ASSERT_TRUE(a && b) << error;
  // A 12-byte RTP header and 28 bytes of payload. 0x80 is version 2 with no padding, extension or
  // CSRC, and byte 11 makes the SSRC 1.
  std::vector<std::byte> rtp(40, std::byte{0});
  rtp[0] = std::byte{0x80};
  rtp[11] = std::byte{1};
  // Protection changes the buffer in place, so the plain packet is kept for the comparison.
  auto copy = rtp;
  ASSERT_TRUE(a->protectRtp(copy));
  ASSERT_TRUE(b->unprotectRtp(copy));
  EXPECT_EQ(copy, rtp);

  // close() sends close_notify into the server's inbox; the server learns of it only when pump()
  // delivers it.
  p.client.dtls->close();
  p.pump();
  EXPECT_EQ(p.server.dtls->state(), DtlsTransport::State::Closed);
  EXPECT_EQ(p.server.states.back(), DtlsTransport::State::Closed);
}

TEST(DtlsTransport, WrongFingerprintFailsTheHandshakeOnEitherSide) {
  // As long as a real fingerprint, so the mismatch lies in the content and not in the length.
  const std::string wrong(localCertificate()->fingerprint.size(), 'A');
  // Covers both directions, as the server's check also depends on the client being asked for a
  // certificate.
  for (bool clientChecksWrong : {true, false}) {
    Pipe p(clientChecksWrong ? wrong : localCertificate()->fingerprint,
           clientChecksWrong ? localCertificate()->fingerprint : wrong);
    p.client.dtls->start();
    p.server.dtls->start();
    p.pump();
    Pipe::End& checker = clientChecksWrong ? p.client : p.server;
    EXPECT_EQ(checker.dtls->state(), DtlsTransport::State::Failed);
    EXPECT_NE(checker.reason.find("fingerprint"), std::string::npos) << checker.reason;
    EXPECT_FALSE(checker.dtls->srtpKeys());
    // The other side never gets keys either: the alert ends its handshake.
    Pipe::End& other = clientChecksWrong ? p.server : p.client;
    EXPECT_NE(other.dtls->state(), DtlsTransport::State::Connected);
  }
}

TEST(DtlsTransport, LostFlightIsRetransmittedOnTimeout) {
  Pipe p;
  p.client.dropNext = 2;  // the ClientHello and its first retransmission vanish
  p.client.dtls->start();
  p.server.dtls->start();
  p.pump();
  // Nothing has reached the server yet, as the first ClientHello was dropped.
  EXPECT_EQ(p.server.dtls->state(), DtlsTransport::State::Handshaking);
  const auto first = p.client.dtls->timeoutMillis();
  ASSERT_TRUE(first.has_value());
  EXPECT_LE(*first, 100) << "a lost first flight must be repaired quickly";
  EXPECT_FALSE(p.server.dtls->timeoutMillis().has_value()) << "a server with nothing sent has no timer";
  // The extra 20 ms make sure the timer has expired; an earlier handleTimeout() would resend
  // nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(*first + 20));
  p.client.dtls->handleTimeout();
  p.pump();
  const auto second = p.client.dtls->timeoutMillis();
  ASSERT_TRUE(second.has_value());
  // The second wait starts at 200 ms and is already running, so the bounds hold if less than 100
  // ms passed since the resend.
  EXPECT_GT(*second, 100) << "the wait doubles after each lost flight";
  EXPECT_LE(*second, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(*second + 20));
  // dropNext is 0 by now, so this second retransmission gets through and pump() can complete the
  // handshake.
  p.client.dtls->handleTimeout();
  p.pump();
  EXPECT_EQ(p.client.dtls->state(), DtlsTransport::State::Connected) << p.client.reason;
  EXPECT_EQ(p.server.dtls->state(), DtlsTransport::State::Connected) << p.server.reason;
  EXPECT_FALSE(p.client.dtls->timeoutMillis().has_value());
}

TEST(DtlsTransport, GarbageDatagramsDoNotBreakAHandshake) {
  Pipe p;
  p.client.dtls->start();
  // Starts like a DTLS 1.2 handshake record (type 22, version fe fd) but stops after 4 bytes,
  // short of the 13-byte record header.
  const Datagram junk{std::byte{22}, std::byte{0xfe}, std::byte{0xfd}, std::byte{0}};
  // Arrives ahead of the queued ClientHello, which must still be read from its own first byte.
  p.server.dtls->receive(junk.data(), junk.size());
  p.pump();
  EXPECT_EQ(p.client.dtls->state(), DtlsTransport::State::Connected) << p.client.reason;
  EXPECT_EQ(p.server.dtls->state(), DtlsTransport::State::Connected) << p.server.reason;
}

TEST(Certificate, MadeOncePerProcessWithSha256Fingerprint) {
  const Certificate* c = localCertificate();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c, localCertificate());
  // 32 bytes as two hex digits each with 31 colons between them: 95 characters.
  EXPECT_EQ(c->fingerprint.size(), 32u * 3 - 1);
  EXPECT_TRUE(fingerprintsMatch(c->fingerprint, certificateFingerprint(c->x509)));
  std::string lower = c->fingerprint;
  // tolower is undefined for negative values, hence the cast to unsigned char.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(fingerprintsMatch(lower, c->fingerprint));
  EXPECT_FALSE(fingerprintsMatch("", ""));
}

}  // namespace
}  // namespace brevanta::rtc
