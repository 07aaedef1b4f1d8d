// requestJoin end to end: HTTPS to the studio's web service on this machine, trusted through a test
// authority.
#include "session/join_request.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "session/guest_id.h"
#include "session/service_host.h"
#include "tests/fixtures/ports.h"
#include "session/studio_service_fixture.h"

namespace brevanta {
namespace {

using namespace std::chrono_literals;
using studio::Reply;

class JoinRequestTest : public testing::StudioServiceTest {
protected:
  JoinOutcome join(const std::string& code, std::chrono::milliseconds timeout = kJoinTimeout) {
    std::optional<JoinOutcome> outcome;
    requestJoin(http, settings, code, "Ada", [&](JoinOutcome o) { outcome = std::move(o); }, timeout);
    EXPECT_TRUE(queue.runUntil([&] { return outcome.has_value(); }, 30s));
    return outcome.value_or(JoinOutcome::ended(Phase::idle));
  }
};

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
    const std::string code = "CASE" + std::string(4, static_cast<char>('a' + n++));
    studio.joinDesk().script(code, {Reply{c.status, c.body, {}}});
    const JoinOutcome got = join(code);
    EXPECT_EQ(got, c.expected) << c.status << " " << c.body << " gave kind " << static_cast<int>(got.kind);
  }
}

TEST_F(JoinRequestTest, SendsCodeNameAndTheStoredGuestId) {
  settings.setString(kGuestIDKey, "abc");
  studio.joinDesk().script("LOBBYROOM", {Reply{202, "", {}}, Reply{202, "", {}}, Reply{200, "{}", {}}});
  EXPECT_EQ(join("LOBBYROOM"), JoinOutcome::retry(false));
  EXPECT_EQ(join("LOBBYROOM"), JoinOutcome::retry(false));
  EXPECT_EQ(join("LOBBYROOM"), JoinOutcome::success(nlohmann::json::object()));

  const auto requests = studio.joinDesk().requests();
  ASSERT_EQ(requests.size(), 3u);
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
    return head + std::string(bytes - head.size() - 2, 'p') + "\"}";
  };
  studio.joinDesk().script("FULLROOM", {Reply{200, answerOf(kJoinAnswerMaxBytes)}});
  EXPECT_EQ(join("FULLROOM").kind, JoinOutcome::Kind::success);
  studio.joinDesk().script("HUGEROOM", {Reply{200, answerOf(kJoinAnswerMaxBytes + 1)}});
  EXPECT_EQ(join("HUGEROOM"), JoinOutcome::retry(true, ServiceTrouble::noAnswer));
}

TEST_F(JoinRequestTest, TransportProblemsRetryAndABadHostEnds) {
  studio.joinDesk().script("SLOWROOM", {Reply{200, "{}", 3s}});
  EXPECT_EQ(join("SLOWROOM", 400ms), JoinOutcome::retry(true, ServiceTrouble::noAnswer));

  // No silent fallback to an unverified connection: the service never sees the request.
  const auto requestsBefore = studio.joinDesk().requestCount();
  const auto other = studio.folder() / "other-authority";
  ASSERT_EQ(studio::writeTestCertificates(other), "");
  ::setenv("SSL_CERT_FILE", studio::CertificateFiles::in(other).authority.c_str(), 1);
  EXPECT_EQ(join("ANYROOMX"), JoinOutcome::retry(true, ServiceTrouble::certificate));
  EXPECT_EQ(studio.joinDesk().requestCount(), requestsBefore);

  settings.setString(kServiceHostKey, "127.0.0.1:" + std::to_string(testing::freeTcpPort()));
  EXPECT_EQ(join("ANYROOMX"), JoinOutcome::retry(true, ServiceTrouble::noAnswer));

  for (const char* bad : {"", "https://127.0.0.1", "127.0.0.1/api", "127.0.0.1:99999"}) {
    settings.setString(kServiceHostKey, bad);
    EXPECT_EQ(join("ANYROOMX"), JoinOutcome::ended(Phase::failed)) << bad;
  }
  EXPECT_EQ(studio.joinDesk().requestCount(), requestsBefore);
}

}  // namespace
}  // namespace brevanta
