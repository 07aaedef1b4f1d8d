// The whole road from the studio's join answer to the gateway's room: HTTPS join request, room
// description, Janus configuration, and a publisher join with the answer's pin on a real gateway.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>

#include "janus/session.h"
#include "janus/web_socket_transport.h"
#include "link/bv_link_room.h"
#include "link/config_from_room.h"
#include "session/join_request.h"
#include "session/service_host.h"
#include "tests/fixtures/janus_gateway.h"
#include "tools/studio/local_studio.h"

namespace brevanta {
namespace {

using namespace std::chrono_literals;

template <class T>
T waitFor(std::future<T>& f) {
  // The first wait records a time-out as a test failure; the second guards get(), which would
  // block without limit on a future that is still not ready.
  EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
  return f.wait_for(0s) == std::future_status::ready ? f.get() : T{};
}

// The scripted answer carries values that are checked at successive stages: the tag in the join
// outcome, the STUN address in the configuration, and the pin by the gateway itself.
TEST(JoinAnswerGatewayTest, TheStudiosAnswerOpensTheGatewaysRoom) {
  testing::JanusGateway gateway;
  std::string error;
  ASSERT_TRUE(gateway.start(&error)) << error;
  studio::LocalStudio studio;
  // Must run before httpsHost() is read: the service is set to port 0, so its real port is known
  // only once it listens.
  ASSERT_EQ(studio.start(), "");
  ::setenv("SSL_CERT_FILE", studio.certificates().authority.c_str(), 1);

  studio::RoomAnswer answer;
  answer.janusWs = gateway.wsUrl();
  answer.room = "1234";
  answer.pin = "4321";
  answer.tag = "studio A";
  answer.iceServers = {{{"urls", {"stun:" + gateway.iceAddress() + ":3478"}}}};
  // One 202, then the 200 with the room, so the guest has to ask twice.
  studio.joinDesk().script("GATEWAYROOM", studio::lobby(1, answer));

  Settings settings(studio.folder() / "settings.json");
  settings.setString(kServiceHostKey, studio.httpsHost());
  MainQueue queue;
  HttpClient http(queue);
  std::vector<JoinOutcome> outcomes;
  // The join loop in miniature: ask again while the guest waits.
  for (int i = 0; i < 3 && (outcomes.empty() || outcomes.back() == JoinOutcome::retry(false)); ++i) {
    // Growth past this size means that this request was answered. The first pass leaves one
    // outcome, retry(false); the second adds the success, which ends the loop before its limit of
    // three.
    const size_t before = outcomes.size();
    requestJoin(http, settings, "GATEWAYROOM", "Ada", [&](JoinOutcome o) { outcomes.push_back(std::move(o)); });
    ASSERT_TRUE(queue.runUntil([&] { return outcomes.size() > before; }, 20s));
  }
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0], JoinOutcome::retry(false));
  ASSERT_EQ(outcomes[1].kind, JoinOutcome::Kind::success);
  EXPECT_EQ(outcomes[1].answer["tag"], "studio A");

  const auto room = BVLinkRoom::roomFromJSON(outcomes[1].answer);
  ASSERT_NE(room, nullptr);
  const janus::Config config = ConfigFromRoom(*room);
  ASSERT_EQ(config.iceServers.size(), 1u);
  EXPECT_EQ(config.iceServers[0].url, "stun:" + gateway.iceAddress() + ":3478");

  auto session = janus::Session::create(std::make_unique<janus::WebSocketTransport>(), config);
  std::promise<std::string> connected;
  session->connect([&](const std::string& e) { connected.set_value(e); });
  // Taking the future after connect() loses nothing: the promise keeps a value that was set
  // earlier.
  auto connectedFuture = connected.get_future();
  ASSERT_EQ(waitFor(connectedFuture), "");

  std::promise<std::string> attached;
  session->attach("janus.plugin.videoroom", [&](const std::string& handle, const std::string& e) {
    // An error becomes an empty handle, the same value waitFor gives on a time-out, so the one
    // check below covers both.
    attached.set_value(e.empty() ? handle : "");
  });
  auto attachedFuture = attached.get_future();
  const std::string handle = waitFor(attachedFuture);
  ASSERT_FALSE(handle.empty());

  std::promise<janus::Json> joined;
  // Room and pin are read from the configuration, not repeated as literals, so a value lost on the
  // way from the studio's answer shows up here.
  const janus::Json join = {{"request", "join"}, {"ptype", "publisher"}, {"room", config.room},
                            {"pin", config.pin}, {"display", "Ada"}};
  session->message(handle, join, nullptr, [&](const janus::Json& reply, const std::string& e) {
    joined.set_value(e.empty() ? reply : janus::Json());
  });
  auto joinedFuture = joined.get_future();
  const janus::Json reply = waitFor(joinedFuture);
  EXPECT_EQ(reply["plugindata"]["data"].value("videoroom", ""), "joined") << reply.dump() << "\n" << gateway.log();
  session->close();
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace brevanta
