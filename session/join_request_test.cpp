// requestJoin end to end: HTTPS to the studio's web service on this machine, trusted through a test
// authority.
#include "session/join_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "session/guest_id.h"
#include "session/service_host.h"
#include "tests/fixtures/ports.h"
#include "session/studio_service_fixture.h"

namespace brevanta {
namespace {

using namespace std::chrono_literals;
using studio::Reply;
using ::testing::HasSubstr;

// A TLS context whose certificate for 127.0.0.1 is signed by its own key and by nobody else.
SSL_CTX* selfSignedContext() {
  // The order matters: the names and the public key must be in place before X509_sign, because the
  // signature covers them.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // The validity runs from one minute ago to one hour ahead, so the certificate is not refused for
  // its dates.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Using the subject as the issuer, together with signing by the same key, is what makes the
  // certificate self-signed.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The context took its own references to the certificate and the key, so these calls drop only
  // the local ones.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

// A listener on 127.0.0.1 that takes one connection and treats whatever the client sends in one way:
// resets it, answers in plain HTTP, keeps silent until the client gives up, or shakes hands with a
// self-signed certificate.
class RawPeer {
public:
  enum class Way { reset, plainHttp, silent, selfSigned };

  // The listener is open and port_ is filled in before the thread starts, so host() can be used as
  // soon as the constructor returns, and serve() finds way_ and listener_ already set.
  explicit RawPeer(Way way) : way_(way) {
    listener_ = testing::listenOnLoopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes an accept that no client ever reached; otherwise the join would wait for
  // good. The descriptor is closed only after the join, while no other thread can still be using
  // it. A silent peer already serving a client finishes when that client closes its connection.
  ~RawPeer() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

private:
  void serve() {
    const int fd = accept(listener_, nullptr, nullptr);
    // This is the way out when the destructor shuts the listener down before a client has
    // connected.
    if (fd < 0) return;
    if (way_ == Way::selfSigned) {
      SSL_CTX* ctx = selfSignedContext();
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      SSL_accept(ssl);  // the client refuses the certificate, so this fails
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      close(fd);
      return;
    }
    char buf[4096];
    // The TLS client speaks first: its hello is what this peer answers.
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0 && way_ == Way::reset) {
      // Lingering switched on with a time of zero makes close send a reset instead of an orderly
      // end, which the client sees as a broken handshake.
      const linger abortive{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    } else if (n > 0 && way_ == Way::plainHttp) {
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 13\r\n"
                                "Connection: close\r\n\r\n<html></html>";
      (void)!write(fd, reply.data(), reply.size());
    } else if (n > 0) {
      // The bytes are read and dropped without an answer. The loop ends when the client closes the
      // connection, for instance after its time-out, or when the read fails.
      while (read(fd, buf, sizeof buf) > 0) {
      }
    }
    close(fd);
  }

  Way way_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

class JoinRequestTest : public testing::StudioServiceTest {
protected:
  // Turns the asynchronous request into a plain call by running the queue until done has stored an
  // outcome. If none arrives within 30 seconds, the expectation fails and ended(idle) is returned,
  // a value that no test here expects.
  JoinOutcome join(const std::string& code, std::chrono::milliseconds timeout = kJoinTimeout) {
    std::optional<JoinOutcome> outcome;
    requestJoin(http, settings, code, "Ada", [&](JoinOutcome o) { outcome = std::move(o); }, timeout);
    EXPECT_TRUE(queue.runUntil([&] { return outcome.has_value(); }, 30s));
    return outcome.value_or(JoinOutcome::ended(Phase::idle));
  }
};

// The 403 rows show that only a string "banned" in the error member of an object bans the guest;
// the same word as bare text or inside an array means denied. The rows for 599 and 600 mark the
// upper edge of the retried range.
TEST_F(JoinRequestTest, EveryAnswerMapsToItsOutcome) {
  const nlohmann::json room = {{"janus_ws", "ws://127.0.0.1:8188"}, {"janus_token", "t"}, {"room", "1234"}};
  const struct {
    int status;
    std::string body;
    JoinOutcome expected;
  } cases[] = {
      {403, R"({"error":"banned"})", JoinOutcome::ended(Phase::banned)},
      {403, R"({"error":"denied"})", JoinOutcome::ended(Phase::denied)},
      {403, R"({"error":["banned"]})", JoinOutcome::ended(Phase::denied)},
      {403, "", JoinOutcome::ended(Phase::denied)},
      {403, "banned", JoinOutcome::ended(Phase::denied)},
      {202, R"({"wait":true})", JoinOutcome::retry(false)},
      {202, "", JoinOutcome::retry(false)},
      {200, room.dump(), JoinOutcome::success(room)},
      {200, "", JoinOutcome::ended(Phase::failed)},
      {200, "[1,2]", JoinOutcome::ended(Phase::failed)},
      {200, "{\"janus_ws\":", JoinOutcome::ended(Phase::failed)},
      {404, "", JoinOutcome::ended(Phase::notFound)},
      {429, "", JoinOutcome::ended(Phase::busy)},
      {500, "", JoinOutcome::retry(true, ServiceTrouble::serverFailed)},
      {503, "<html>", JoinOutcome::retry(true, ServiceTrouble::serverFailed)},
      {599, "", JoinOutcome::retry(true, ServiceTrouble::serverFailed)},
      {401, "", JoinOutcome::ended(Phase::failed)},
      {302, "", JoinOutcome::ended(Phase::failed)},
      {204, "", JoinOutcome::ended(Phase::failed)},
      {600, "", JoinOutcome::ended(Phase::failed)},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each row gets its own room code, "CASEaaaa", then "CASEbbbb" and so on, so a scripted reply
    // cannot be taken by another row.
    const std::string code = "CASE" + std::string(4, static_cast<char>('a' + n++));
    studio.joinDesk().script(code, {Reply{c.status, c.body, {}}});
    const JoinOutcome got = join(code);
    // The comparison leaves out the cause, so a mismatch here is always about what the join loop
    // would do. The causes have their own test below.
    EXPECT_EQ(got, c.expected) << c.status << " " << c.body << " gave kind " << static_cast<int>(got.kind);
  }
}

// Only a certificate that fails verification is a certificate fault; a handshake that breaks off or meets
// another protocol is a service that does not answer. The cause names what happened, for the logs.
TEST_F(JoinRequestTest, EachFailureNamesItsRealCause) {
  const std::string html = "<!doctype html><html><body>Welcome</body></html>";
  studio.joinDesk().script("FAILROOM", {Reply{500, "", {}}});
  studio.joinDesk().script("HTMLROOM", {Reply{200, html, {}}});

  enum class Listener { none, studio, reset, plainHttp, silent, selfSigned };
  const struct {
    const char* row;
    Listener listener;
    const char* code;
    JoinOutcome expected;
    const char* cause;
  } cases[] = {
      {"refused", Listener::none, "ANYROOMX", JoinOutcome::retry(true, ServiceTrouble::noAnswer), "Couldn't connect"},
      {"reset in the handshake", Listener::reset, "ANYROOMX", JoinOutcome::retry(true, ServiceTrouble::noAnswer),
       "reset"},
      {"plain HTTP on the HTTPS port", Listener::plainHttp, "ANYROOMX",
       JoinOutcome::retry(true, ServiceTrouble::noAnswer), "wrong version number"},
      {"self-signed", Listener::selfSigned, "ANYROOMX", JoinOutcome::retry(true, ServiceTrouble::certificate),
       "self-signed certificate"},
      {"500", Listener::studio, "FAILROOM", JoinOutcome::retry(true, ServiceTrouble::serverFailed), "HTTP 500"},
      {"200 with HTML", Listener::studio, "HTMLROOM", JoinOutcome::ended(Phase::failed),
       "HTTP 200 without a JSON object"},
      {"hang", Listener::silent, "ANYROOMX", JoinOutcome::retry(true, ServiceTrouble::noAnswer), "timed out"},
  };
  for (const auto& c : cases) {
    // The peer lives for one pass of the loop: its destructor joins the thread and closes the port
    // before the next row starts.
    std::optional<RawPeer> peer;
    switch (c.listener) {
      case Listener::none:
        // Nothing is meant to listen on this port, so the connection is refused before TLS begins.
        settings.setString(kServiceHostKey, "127.0.0.1:" + std::to_string(testing::freeTcpPort()));
        break;
      case Listener::studio: settings.setString(kServiceHostKey, studio.httpsHost()); break;
      case Listener::reset: peer.emplace(RawPeer::Way::reset); break;
      case Listener::plainHttp: peer.emplace(RawPeer::Way::plainHttp); break;
      case Listener::silent: peer.emplace(RawPeer::Way::silent); break;
      case Listener::selfSigned: peer.emplace(RawPeer::Way::selfSigned); break;
    }
    // The peer rows set the host here and the other two in the switch, so no row runs with the
    // host left over from the one before.
    if (peer) settings.setString(kServiceHostKey, peer->host());
    // Only the silent peer waits for the time-out; it need not be the real one to show what it gives.
    const JoinOutcome got = join(c.code, c.listener == Listener::silent ? 400ms : kJoinTimeout);
    EXPECT_EQ(got, c.expected) << c.row << ": " << joinOutcomeName(got) << " (" << got.cause << ")";
    // A part of the text is enough, since the transport causes are the transfer's own error
    // messages and may contain more than the words given in the table.
    EXPECT_THAT(got.cause, HasSubstr(c.cause)) << c.row;
  }
}

TEST_F(JoinRequestTest, SendsCodeNameAndTheStoredGuestId) {
  // Three characters are too few for guestID to keep, so the first join must replace this value
  // and the later ones must reuse the replacement.
  settings.setString(kGuestIDKey, "abc");
  // One reply for each of the three joins. The last body is an empty object, which still counts as
  // success because the members of the answer are not checked at this level.
  studio.joinDesk().script("LOBBYROOM", {Reply{202, "", {}}, Reply{202, "", {}}, Reply{200, "{}", {}}});
  EXPECT_EQ(join("LOBBYROOM"), JoinOutcome::retry(false));
  EXPECT_EQ(join("LOBBYROOM"), JoinOutcome::retry(false));
  EXPECT_EQ(join("LOBBYROOM"), JoinOutcome::success(nlohmann::json::object()));

  const auto requests = studio.joinDesk().requests();
  ASSERT_EQ(requests.size(), 3u);
  // Read after the joins, so this is the id that the first of them stored. Comparing it with every
  // request shows that the id sent and the id kept are the same.
  const std::string stored = *settings.string(kGuestIDKey);
  EXPECT_EQ(stored.size(), 36u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.code, "LOBBYROOM");
    EXPECT_EQ(r.name, "Ada");
    EXPECT_EQ(r.gid, stored);
  }
}

TEST_F(JoinRequestTest, AnAnswerOverOneMebibyteIsCutOff) {
  const auto answerOf = [](size_t bytes) {
    const std::string head = R"({"janus_ws":"ws://x","janus_token":"t","room":"r","pad":")";
    // The 2 stands for the closing quote and brace, so head, padding and ending add up to exactly
    // the requested number of bytes and the text stays valid JSON.
    return head + std::string(bytes - head.size() - 2, 'p') + "\"}";
  };
  // 1,048,576 bytes is the largest answer accepted; the next script goes one byte over.
  studio.joinDesk().script("FULLROOM", {Reply{200, answerOf(kJoinAnswerMaxBytes)}});
  EXPECT_EQ(join("FULLROOM").kind, JoinOutcome::Kind::success);
  studio.joinDesk().script("HUGEROOM", {Reply{200, answerOf(kJoinAnswerMaxBytes + 1)}});
  // The status was 200, but an answer that was cut off counts as a failed transfer, so the outcome
  // is a retry and not ended(failed).
  EXPECT_EQ(join("HUGEROOM"), JoinOutcome::retry(true, ServiceTrouble::noAnswer));
}

TEST_F(JoinRequestTest, TransportProblemsRetryAndABadHostEnds) {
  // The reply is held back for 3 seconds and the client gives up after 400 milliseconds, so the
  // good answer behind it never counts.
  studio.joinDesk().script("SLOWROOM", {Reply{200, "{}", 3s}});
  EXPECT_EQ(join("SLOWROOM", 400ms), JoinOutcome::retry(true, ServiceTrouble::noAnswer));

  // No silent fallback to an unverified connection: the service never sees the request.
  const auto requestsBefore = studio.joinDesk().requestCount();
  // A second authority that did not sign the studio's certificate. Once SSL_CERT_FILE points to
  // it, the running service can no longer be verified, although nothing about the service has
  // changed.
  const auto other = studio.folder() / "other-authority";
  ASSERT_EQ(studio::writeTestCertificates(other), "");
  ::setenv("SSL_CERT_FILE", studio::CertificateFiles::in(other).authority.c_str(), 1);
  EXPECT_EQ(join("ANYROOMX"), JoinOutcome::retry(true, ServiceTrouble::certificate));
  EXPECT_EQ(studio.joinDesk().requestCount(), requestsBefore);

  // The other authority is still in force here, but a refused connection fails before there is a
  // certificate to check, so the trouble is noAnswer.
  settings.setString(kServiceHostKey, "127.0.0.1:" + std::to_string(testing::freeTcpPort()));
  EXPECT_EQ(join("ANYROOMX"), JoinOutcome::retry(true, ServiceTrouble::noAnswer));

  // Among these are a host with a scheme, one with a path and one with a port above 65535. They
  // end the join instead of retrying it, since asking again cannot mend a setting.
  for (const char* bad : {"", "https://127.0.0.1", "127.0.0.1/api", "127.0.0.1:99999"}) {
    settings.setString(kServiceHostKey, bad);
    EXPECT_EQ(join("ANYROOMX"), JoinOutcome::ended(Phase::failed)) << bad;
  }
  // The count is still the one taken before the authority was changed, so none of the joins since
  // then reached the service.
  EXPECT_EQ(studio.joinDesk().requestCount(), requestsBefore);
}

}  // namespace
}  // namespace brevanta
