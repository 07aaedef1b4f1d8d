// The studio web service and the platform HTTP client, against each other over real sockets.
#include "tools/studio/web_service.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "platform/http_client.h"
#include "tests/fixtures/ports.h"
#include "tools/studio/local_studio.h"

namespace brevanta::studio {
namespace {

using namespace std::chrono_literals;

// Gives each test a running studio and a client that trusts its authority. That trust is an
// environment variable shared by the whole process, so TearDown removes it before another test can
// inherit it.
class WebServiceTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(studio.start(), "");
    trust(studio.certificates().authority);
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  static void trust(const std::filesystem::path& authority) { ::setenv("SSL_CERT_FILE", authority.c_str(), 1); }

  std::string https(const std::string& path) { return "https://" + studio.httpsHost() + path; }

  HttpResponse fetch(HttpRequest request) {
    std::optional<HttpResponse> response;
    http.send(std::move(request), [&](HttpResponse r) { response = std::move(r); });
    // The client reports through the queue, so running the queue until the callback has stored a
    // response turns the call into a blocking one. After 20 s without one the test fails, and the
    // caller still gets a response whose error says so.
    EXPECT_TRUE(queue.runUntil([&] { return response.has_value(); }, 20s));
    return response.value_or(HttpResponse{"no completion", false, 0, ""});
  }
  HttpResponse get(const std::string& url) {
    HttpRequest r;
    r.url = url;
    return fetch(r);
  }

  LocalStudio studio;
  MainQueue queue;
  // Built on `queue`, so it must be declared after it and be destroyed first.
  HttpClient http{queue};
};

TEST_F(WebServiceTest, DownloadReturnsTheBytesAskedForOverHttpsAndHttp) {
  for (const std::string& base : {"https://" + studio.httpsHost(),
                                 "http://127.0.0.1:" + std::to_string(studio.service().httpPort())}) {
    const HttpResponse r = get(base + kSpeedDownPath + "?bytes=100000&t=1700000000000");
    EXPECT_EQ(r.error, "") << base;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), 100000u);
  }
  // One download for each of the two schemes.
  EXPECT_EQ(studio.service().counters().downloads, 2u);
}

TEST_F(WebServiceTest, TlsIsRefusedUnlessTheAuthorityAndTheNameAreRight) {
  const auto otherFolder = studio.folder() / "other";
  // Both authorities carry the same subject name but have different keys, so a client that
  // compared names alone would wrongly accept the server here.
  ASSERT_EQ(writeTestCertificates(otherFolder), "");
  trust(CertificateFiles::in(otherFolder).authority);
  const HttpResponse wrongAuthority = get(https(kSpeedDownPath) + "?bytes=10");
  EXPECT_TRUE(wrongAuthority.transportFailed());
  EXPECT_NE(wrongAuthority.error.find("certificate"), std::string::npos) << wrongAuthority.error;

  // The right authority, but an address that the certificate does not name.
  trust(studio.certificates().authority);
  WebServiceOptions options;
  options.address = "127.0.0.2";
  options.httpsPort = 0;
  options.certificates = studio.certificates();
  WebService elsewhere(options);
  ASSERT_EQ(elsewhere.start(), "");
  const HttpResponse wrongName = get("https://" + elsewhere.httpsHost() + kSpeedDownPath + "?bytes=10");
  EXPECT_TRUE(wrongName.transportFailed());

  // The service counts a download once it has read the request, so zero shows that both attempts
  // failed before any request got through.
  EXPECT_EQ(studio.service().counters().downloads + elsewhere.counters().downloads, 0u)
      << "a request went through without verification";
}

TEST_F(WebServiceTest, ClientFailuresAreErrorsNotResponses) {
  HttpRequest tooLarge;
  tooLarge.url = https(kSpeedDownPath) + "?bytes=5000";
  // The 5000 bytes asked for exceed this limit, and the part that did arrive must not be handed
  // over either.
  tooLarge.maxResponseBytes = 4096;
  const HttpResponse large = fetch(tooLarge);
  EXPECT_TRUE(large.transportFailed());
  EXPECT_EQ(large.body, "");

  // The 3 s delay is far longer than the 300 ms timeout below, so the client has to give up first.
  studio.joinDesk().script("SLOWROOM", {Reply{200, "{}", 3s}});
  HttpRequest slow;
  slow.method = "POST";
  slow.url = https(kJoinPath);
  slow.body = R"({"code":"SLOWROOM","name":"n","gid":"g"})";
  slow.timeout = 300ms;
  EXPECT_TRUE(fetch(slow).transportFailed());

  EXPECT_TRUE(get("https://127.0.0.1:" + std::to_string(testing::freeTcpPort()) + "/").transportFailed());
  EXPECT_TRUE(get("ftp://127.0.0.1/").transportFailed());
}

TEST_F(WebServiceTest, ACancelledRequestNeverCompletes) {
  studio.joinDesk().script("FIRSTROOM", {Reply{200, "{}", 200ms}});
  studio.joinDesk().script("LATERROOM", {Reply{200, "{}", 600ms}});
  auto joinRequest = [&](const char* code) {
    HttpRequest r;
    r.method = "POST";
    r.url = https(kJoinPath);
    r.body = std::string(R"({"name":"n","gid":"g","code":")") + code + "\"}";
    return r;
  };
  bool cancelledRan = false, laterRan = false;
  const auto id = http.send(joinRequest("FIRSTROOM"), [&](HttpResponse) { cancelledRan = true; });
  // Waits until the desk has the request, so the cancel hits one that is waiting for its 200 ms
  // reply and not one still unsent.
  ASSERT_TRUE(queue.runUntil([&] { return studio.joinDesk().requestCount() == 1; }, 10s));
  http.cancel(id);
  http.send(joinRequest("LATERROOM"), [&](HttpResponse) { laterRan = true; });
  // The second reply is held for 600 ms, by which time the cancelled one's 200 ms would have
  // passed; a completion that slipped through would have shown itself.
  ASSERT_TRUE(queue.runUntil([&] { return laterRan; }, 10s));
  EXPECT_FALSE(cancelledRan);

  // A client destroyed with a request outstanding neither hangs nor completes it.
  bool orphanRan = false;
  {
    HttpClient shortLived(queue);
    shortLived.send(joinRequest("LATERROOM"), [&](HttpResponse) { orphanRan = true; });
  }
  // The predicate never holds, so the queue runs for the full 800 ms, longer than the 600 ms reply
  // the destroyed client was waiting for.
  queue.runUntil([] { return false; }, 800ms);
  EXPECT_FALSE(orphanRan);
}

TEST_F(WebServiceTest, SpeedTestEndpointsCountAndPace) {
  HttpRequest up;
  up.method = "POST";
  up.url = https(kSpeedUpPath);
  up.body.assign(300000, '\x5a');
  up.headers = {{"Content-Type", "application/octet-stream"}};
  const HttpResponse upload = fetch(up);
  EXPECT_EQ(upload.status, 200);
  // Parsing without exceptions turns a malformed body into a value that fails the comparison, not
  // a throw.
  EXPECT_EQ(nlohmann::json::parse(upload.body, nullptr, false), nlohmann::json({{"received", 300000}}));
  EXPECT_EQ(studio.service().counters().uploadedBytes, 300000u);

  // A missing count and one with a minus sign are both refused; neither is read as zero.
  EXPECT_EQ(get(https(kSpeedDownPath) + "?t=5").status, 400);
  EXPECT_EQ(get(https(kSpeedDownPath) + "?bytes=-4").status, 400);

  SpeedTestBehaviour behaviour;
  behaviour.emptyDownBody = true;
  studio.service().setSpeedTest(behaviour);
  const HttpResponse empty = get(https(kSpeedDownPath) + "?bytes=1000");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");

  // Pacing holds a transfer back to the rate; only the lower bound is a property of the service.
  behaviour = SpeedTestBehaviour{};
  // At these rates the last download chunk is due after about 0.49 s and the 300000-byte upload is
  // answered after 0.5 s, so the 450 ms bounds leave a little slack.
  behaviour.downBytesPerSecond = 400'000;
  behaviour.upBytesPerSecond = 600'000;
  studio.service().setSpeedTest(behaviour);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get(https(kSpeedDownPath) + "?bytes=200000").body.size(), 200000u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch(up).status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
}

TEST(JoinDeskTest, ScriptsPlayInOrderAndDefaultRoomsWaitPerCode) {
  JoinDesk desk;
  RoomAnswer room{"ws://127.0.0.1:1", "tok", "1234", "4321", "", nlohmann::json::array()};
  desk.script("SCRIPTED", {Reply{202, "", {}}, bannedReply()});
  auto statusFor = [&](const std::string& code) {
    return desk.answer(nlohmann::json({{"code", code}, {"name", "n"}, {"gid", "g"}}).dump()).status;
  };
  EXPECT_EQ(statusFor("SCRIPTED"), 202);
  EXPECT_EQ(statusFor("SCRIPTED"), 403);
  // A script that has run out keeps giving its last reply.
  EXPECT_EQ(statusFor("SCRIPTED"), 403);
  // With neither a script nor a default room, a code is unknown.
  EXPECT_EQ(statusFor("UNKNOWN1"), 404);

  // One wait for each code: the first request for ROOMONE1 gets 202 and its second gets 200, and
  // the request for ROOMTWO2 in between does not use up that wait.
  desk.setDefaultRoom(room, 1);
  EXPECT_EQ(statusFor("ROOMONE1"), 202);
  EXPECT_EQ(statusFor("ROOMTWO2"), 202);
  EXPECT_EQ(statusFor("ROOMONE1"), 200);
  const auto answer = nlohmann::json::parse(desk.answer(R"({"code":"ROOMONE1","name":"n","gid":"g"})").body);
  EXPECT_EQ(answer, nlohmann::json({{"janus_ws", "ws://127.0.0.1:1"}, {"janus_token", "tok"}, {"room", "1234"},
                                    {"pin", "4321"}, {"ice_servers", nlohmann::json::array()}}));

  // In turn: no JSON at all, JSON that is not an object, a missing gid, and a code that is not a
  // string.
  for (const char* bad : {"", "[]", R"({"code":"X","name":"n"})", R"({"code":5,"name":"n","gid":"g"})"}) {
    EXPECT_EQ(desk.answer(bad).status, 400) << bad;
  }
  // Four requests before the default room was set and four after it; the malformed ones are not
  // counted.
  EXPECT_EQ(desk.requestCount(), 8u);
}

}  // namespace
}  // namespace brevanta::studio
