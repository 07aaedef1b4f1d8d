// The session against a real Janus gateway (the fixture's Janus 1.1.2, inside scripts/netns-run).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "janus/session.h"
#include "janus/web_socket_transport.h"
#include "tests/fixtures/janus_gateway.h"

namespace brevanta::janus {
namespace {

using namespace std::chrono_literals;

// Everything that crossed the wire, both ways. On close it can keep the connection open, so that a test
// sees what the gateway answers to "destroy" and can still ask it things afterwards.
struct Tap {
  // Guards both lists, which the test reads while the transport's hooks may be appending to them.
  std::mutex m;
  std::condition_variable cv;
  std::vector<Json> received;
  std::vector<Json> sent;
  std::atomic<bool> keepOpenOnClose{false};
  std::atomic<bool> closed{false};
  // Sends past the session. It is null once the TapTransport is gone, so a test must keep the
  // session alive while it uses this.
  std::function<void(const std::string&)> rawSend;

  void record(std::vector<Json>& list, const std::string& text) {
    // Woken under the lock: a waiter that returns may end the test and take this object with it.
    std::lock_guard<std::mutex> lock(m);
    // With exceptions turned off, text that does not parse is kept as a discarded value instead of
    // throwing out of the hook.
    list.push_back(Json::parse(text, nullptr, false));
    cv.notify_all();
  }

  // The first received message that matches, waiting up to 10 s.
  Json waitReceived(const std::function<bool(const Json&)>& match) {
    std::unique_lock<std::mutex> lock(m);
    Json found;
    // Each wake scans from the start, so a message that came before the call counts as well. A
    // timeout returns a null Json.
    cv.wait_for(lock, 10s, [&] {
      for (const Json& j : received) {
        if (match(j)) {
          found = j;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // The first message with the transaction wins, so for a request acknowledged before its event
  // this is the "ack".
  Json waitReply(const std::string& transaction) {
    return waitReceived([&](const Json& j) { return j.value("transaction", "") == transaction; });
  }

  // Searches backwards, so the latest request of a kind is found; null when there was none.
  Json lastSent(const std::string& kind) {
    std::lock_guard<std::mutex> lock(m);
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (it->value("janus", "") == kind) return *it;
    }
    return Json();
  }
};

// Sits between the session and a real WebSocketTransport and records both directions. `closed`
// cuts the session off from later events even while the connection stays open underneath.
class TapTransport final : public Transport {
public:
  explicit TapTransport(std::shared_ptr<Tap> tap) : tap_(std::move(tap)) {
    // Captures the bare `this` in a Tap that the test shares and that may live longer, which is
    // why the destructor clears it.
    tap_->rawSend = [this](const std::string& text) { inner_.send(text); };
  }
  ~TapTransport() override { tap_->rawSend = nullptr; }

  void open(const std::string& address, const std::string& subprotocol) override {
    // The hooks are copied here, after Session::connect() has set them. The lambdas hold the Tap
    // itself and not this object.
    inner_.onOpen = [tap = tap_, onOpen = onOpen] {
      if (!tap->closed && onOpen) onOpen();
    };
    // Recorded once the session has handled it, so that a test seeing a reply sees its effects too.
    inner_.onText = [tap = tap_, onText = onText](const std::string& text) {
      if (!tap->closed && onText) onText(text);
      tap->record(tap->received, text);
    };
    inner_.onClose = [tap = tap_, onClose = onClose](const std::string& reason) {
      if (!tap->closed && onClose) onClose(reason);
    };
    inner_.open(address, subprotocol);
  }
  void send(const std::string& text) override {
    // Recorded before it is sent, so that lastSent() finds the request however fast the reply is.
    tap_->record(tap_->sent, text);
    inner_.send(text);
  }
  void close() override {
    // Set before the inner close, so that an onClose it causes is not passed on to the session.
    tap_->closed = true;
    if (!tap_->keepOpenOnClose) inner_.close();
  }

private:
  std::shared_ptr<Tap> tap_;
  WebSocketTransport inner_;
};

template <class T>
T await(std::future<T>& future) {
  // EXPECT rather than ASSERT, which works only in functions that return void.
  EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
  return future.get();
}

class SessionGatewayTest : public ::testing::Test {
protected:
  // The gateway is a fixture member, so each test starts its own and may kill it without harm to
  // the next.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(gateway.start(&error)) << error;
  }

  std::shared_ptr<Session> connect(SessionTiming timing = {}) {
    Config config;
    config.ws = gateway.wsUrl();
    auto session = Session::create(std::make_unique<TapTransport>(tap), config, timing);
    // May be called on the ticker's or the transport's thread, hence the mutex around the count.
    session->setOnConnectionLost([this] {
      std::lock_guard<std::mutex> lock(lostMutex);
      ++lost;
      lostCv.notify_all();
    });
    std::promise<std::string> connected;
    auto future = connected.get_future();
    session->connect([&connected](const std::string& error) { connected.set_value(error); });
    // The gateway refuses a WebSocket handshake without the "janus-protocol" sub-protocol.
    EXPECT_EQ(await(future), "") << gateway.log();
    return session;
  }

  std::string attach(Session& session) {
    std::promise<std::pair<std::string, std::string>> attached;
    auto future = attached.get_future();
    session.attach("janus.plugin.videoroom", [&attached](const std::string& id, const std::string& error) {
      attached.set_value({id, error});
    });
    auto [handle, error] = await(future);
    EXPECT_EQ(error, "");
    return handle;
  }

  std::pair<Json, std::string> message(Session& session, const std::string& handle, const Json& body) {
    std::promise<std::pair<Json, std::string>> done;
    auto future = done.get_future();
    session.message(handle, body, Json(), [&done](const Json& reply, const std::string& error) {
      done.set_value({reply, error});
    });
    return await(future);
  }

  brevanta::testing::JanusGateway gateway;
  std::shared_ptr<Tap> tap = std::make_shared<Tap>();
  std::mutex lostMutex;
  std::condition_variable lostCv;
  int lost = 0;
};

TEST_F(SessionGatewayTest, AttachesAsksTheVideoroomAndSurfacesItsErrors) {
  auto session = connect();
  const std::string handle = attach(*session);
  EXPECT_FALSE(handle.empty());
  EXPECT_EQ(handle.find_first_not_of("0123456789"), std::string::npos) << handle;

  // Room "1234" comes with the gateway fixture; the join with the wrong pin relies on it too.
  auto [exists, existsError] = message(*session, handle, {{"request", "exists"}, {"room", "1234"}});
  EXPECT_EQ(existsError, "");
  EXPECT_EQ(exists["plugindata"]["data"]["exists"], true) << exists.dump();

  auto [noRoom, noRoomError] =
      message(*session, handle, {{"request", "join"}, {"ptype", "publisher"}, {"room", "no-such-room"}});
  // errorText() builds "<error> (<code>)": the front is the plugin's wording, of which only the
  // start is compared, and " (426)" is its error_code.
  EXPECT_EQ(noRoomError.rfind("No such room", 0), 0u) << noRoomError;
  EXPECT_TRUE(noRoomError.ends_with(" (426)")) << noRoomError;

  auto [wrongPin, wrongPinError] =
      message(*session, handle, {{"request", "join"}, {"ptype", "publisher"}, {"room", "1234"}, {"pin", "0000"}});
  EXPECT_TRUE(wrongPinError.ends_with(" (433)")) << wrongPinError;

  std::string unknownPlugin;
  std::promise<void> failed;
  // This failure is an "error" reply and not plugin data, so the text is the gateway's reason with
  // no code added.
  session->attach("janus.plugin.nosuch", [&](const std::string&, const std::string& error) {
    unknownPlugin = error;
    failed.set_value();
  });
  auto failedFuture = failed.get_future();
  ASSERT_EQ(failedFuture.wait_for(10s), std::future_status::ready);
  EXPECT_NE(unknownPlugin.find("No such plugin"), std::string::npos) << unknownPlugin;
}

TEST_F(SessionGatewayTest, KeepAliveIsAnsweredAndDetachDropsTheGatewaysDetached) {
  FakeClock clock;
  // The fake clock and the missing ticker thread make the tenth tick come at a fixed point, while
  // the gateway still answers in real time.
  auto session = connect(SessionTiming{&clock, /*tickerThread=*/false});
  const std::string handle = attach(*session);
  int hangups = 0;
  HandleCallbacks callbacks;
  callbacks.hangup = [&hangups](const std::string&) { ++hangups; };
  session->setHandleCallbacks(handle, callbacks);

  for (int i = 0; i < Session::kTicksPerKeepAlive; ++i) {
    clock.advance(1s);
    session->tick();
  }
  const Json keepAlive = tap->lastSent("keepalive");
  ASSERT_TRUE(keepAlive.is_object());
  // The tap records a text after the session has handled it, so once this returns the keep-alive
  // is no longer pending.
  const Json ack = tap->waitReply(keepAlive["transaction"]);
  EXPECT_EQ(ack.value("janus", ""), "ack") << ack.dump();
  // Answered, so its expiry finds nothing and the session is not lost.
  clock.advance(26s);
  // The eleventh tick: it would expire an unanswered keep-alive, now 26 s old, and is too early to
  // send a second one.
  session->tick();
  {
    std::lock_guard<std::mutex> lock(lostMutex);
    EXPECT_EQ(lost, 0);
  }

  session->detach(handle);
  // Waited for so that the session has had its chance to route the message; a count of 0 taken
  // earlier would prove nothing.
  const Json detached = tap->waitReceived([&](const Json& j) {
    return j.value("janus", "") == "detached" && j.contains("sender") && jsonText(j["sender"]) == handle;
  });
  EXPECT_TRUE(detached.is_object()) << "the gateway confirms the detach";
  EXPECT_EQ(hangups, 0);
}

TEST_F(SessionGatewayTest, CloseDestroysTheGatewaySession) {
  auto session = connect();
  tap->keepOpenOnClose = true;
  // The session does not expose its id, so it is read from the create reply on the wire.
  const Json create = tap->lastSent("create");
  const Json created = tap->waitReply(create["transaction"]);
  const uint64_t sessionId = created["data"]["id"];

  session->close();
  const Json destroy = tap->lastSent("destroy");
  ASSERT_TRUE(destroy.is_object());
  EXPECT_EQ(destroy["session_id"], sessionId);
  EXPECT_EQ(tap->waitReply(destroy["transaction"]).value("janus", ""), "success");

  // Over the same, still open connection: the gateway no longer knows the session.
  tap->rawSend(writeJson({{"janus", "keepalive"}, {"session_id", sessionId}, {"transaction", "probe0000001"}}));
  const Json probe = tap->waitReply("probe0000001");
  EXPECT_EQ(probe.value("janus", ""), "error") << probe.dump();
  EXPECT_EQ(probe["error"]["code"], 458) << probe.dump();
}

TEST_F(SessionGatewayTest, GatewayDeathIsAConnectionLoss) {
  auto session = connect();
  const std::string handle = attach(*session);
  std::promise<std::string> hungUp;
  HandleCallbacks callbacks;
  callbacks.hangup = [&hungUp](const std::string& reason) { hungUp.set_value(reason); };
  session->setHandleCallbacks(handle, callbacks);

  gateway.kill();
  {
    // The predicate also covers a loss that was counted before the wait began.
    std::unique_lock<std::mutex> lock(lostMutex);
    EXPECT_TRUE(lostCv.wait_for(lock, 10s, [&] { return lost > 0; }));
  }
  auto hangupFuture = hungUp.get_future();
  // handleClose() runs the hangups before it reports the loss, so the value is already there.
  EXPECT_EQ(await(hangupFuture), "closed");

  std::string later;
  session->attach("janus.plugin.videoroom", [&](const std::string&, const std::string& error) { later = error; });
  // The refusal happens inside attach(), so `later` is set when it returns and no wait is needed.
  EXPECT_EQ(later, "closed");
  session->close();
}

}  // namespace
}  // namespace brevanta::janus
