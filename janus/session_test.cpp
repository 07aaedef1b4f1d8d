/*
 * Drives the session through a fake transport, so that a test plays the gateway: it reads what was
 * sent from a Wire and feeds replies and events through the hooks that open() copied there. Except
 * in one test with a real ticker thread, the session runs on the test's own thread and a FakeClock
 * is stepped by hand, which makes expiry and keep-alives exact. Completions therefore run inside
 * answer() or tick() and are checked right after. The hooks exist only after connect(), and
 * requests that need a session id work only after the create reply. Two further tests cover
 * transaction ids and the log hook.
 */
#include "janus/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "janus/log.h"
#include "janus/transaction_id.h"

namespace brevanta::janus {
namespace {

using namespace std::chrono_literals;

// What the session did to its transport, readable after the session is gone.
struct Wire {
  std::string address;
  std::string subprotocol;
  std::vector<std::string> sent;
  // Atomic because the ticker thread may close the session while the test polls this count.
  std::atomic<int> closes{0};
  // The three hooks are empty until open(), and calling an empty one throws
  // std::bad_function_call.
  std::function<void()> onOpen;
  std::function<void(const std::string&)> onText;
  std::function<void(const std::string&)> onClose;
};

// Answers nothing by itself and reports nothing on close(); what the gateway does comes from the
// test through the Wire.
class FakeTransport final : public Transport {
public:
  explicit FakeTransport(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}
  void open(const std::string& address, const std::string& subprotocol) override {
    wire_->address = address;
    wire_->subprotocol = subprotocol;
    // Session::connect() sets the hooks before it calls open(), so these copies are complete. They
    // refer to the session weakly, so a Wire that outlives it keeps nothing alive.
    wire_->onOpen = onOpen;
    wire_->onText = onText;
    wire_->onClose = onClose;
  }
  void send(const std::string& text) override { wire_->sent.push_back(text); }
  void close() override { ++wire_->closes; }

private:
  std::shared_ptr<Wire> wire_;
};

class SessionTest : public ::testing::Test {
protected:
  // `wire` and `clock` are members and thus already built when this body runs, though they are
  // declared further down.
  SessionTest() { session = makeSession(); }

  // Works on the current `wire`. A test that needs another session replaces `wire` first, so that
  // its texts, counts and hooks start fresh; the clock is shared and runs on.
  std::shared_ptr<Session> makeSession(bool tickerThread = false) {
    Config config;
    config.ws = "ws://gateway.test:8188";
    config.token = "tok";
    return Session::create(std::make_unique<FakeTransport>(wire), config, SessionTiming{&clock, tickerThread});
  }

  // An index past the end throws here, whereas lastSent() needs at least one text to have been
  // sent.
  Json sent(size_t index) const { return Json::parse(wire->sent.at(index)); }
  Json lastSent() const { return Json::parse(wire->sent.back()); }

  // The copied transaction is what makes handleText() take the reply for the answer to this
  // request. A completion it triggers has run when this returns.
  void answer(const Json& request, Json reply) {
    reply["transaction"] = request["transaction"];
    wire->onText(reply.dump());
  }

  // Leaves the session waiting: the "create" is the last text sent and the completion has not run
  // yet.
  void startConnect() {
    session->connect([this](const std::string& error) {
      ++connectCalls;
      connectError = error;
    });
    wire->onOpen();
  }

  // Expects exactly one call of the completion, so a test that connects a second time must set
  // connectCalls back to 0 first.
  void connectAndCreate(uint64_t sessionId = 77) {
    startConnect();
    answer(lastSent(), {{"janus", "success"}, {"data", {{"id", sessionId}}}});
    ASSERT_EQ(connectCalls, 1);
    ASSERT_EQ(connectError, "");
  }

  // The completion writes to a local, which works because answer() runs it before the return. The
  // numeric id comes back as text, 4711 as "4711".
  std::string attachHandle(uint64_t handleId = 4711) {
    std::string handle;
    session->attach("janus.plugin.videoroom", [&](const std::string& id, const std::string&) { handle = id; });
    answer(lastSent(), {{"janus", "success"}, {"data", {{"id", handleId}}}});
    return handle;
  }

  // Ticks once a second for `count` seconds, answering every keep-alive with "ack".
  int tickAnsweringKeepAlives(int count) {
    int keepAlives = 0;
    for (int i = 0; i < count; ++i) {
      clock.advance(1s);
      const size_t before = wire->sent.size();
      session->tick();
      if (wire->sent.size() > before && lastSent()["janus"] == "keepalive") {
        ++keepAlives;
        answer(lastSent(), {{"janus", "ack"}});
      }
    }
    return keepAlives;
  }

  // The session keeps a reference to the clock, so the clock is declared before it and destroyed
  // after it.
  FakeClock clock;
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  std::shared_ptr<Session> session;
  int connectCalls = 0;
  // Tells a completion that never ran from one that reported success, which is the empty text.
  std::string connectError = "unset";
};

TEST_F(SessionTest, ConnectCreatesTheSessionAndRequestsCarryItsIdTokenAndHandle) {
  startConnect();
  EXPECT_EQ(wire->address, "ws://gateway.test:8188");
  EXPECT_EQ(wire->subprotocol, "janus-protocol");
  ASSERT_EQ(wire->sent.size(), 1u);
  const Json create = lastSent();
  const std::string transaction = create["transaction"];
  EXPECT_TRUE(std::regex_match(transaction, std::regex("[a-z0-9]{12}")));
  // Compact, keys in byte order, no session id before there is one.
  EXPECT_EQ(wire->sent[0], R"({"janus":"create","token":"tok","transaction":")" + transaction + R"("})");

  // Session ids beyond 2^53 must come back exactly.
  const uint64_t sessionId = 18446744073709551557ull;
  answer(create, {{"janus", "success"}, {"data", {{"id", sessionId}}}});
  EXPECT_EQ(connectCalls, 1);
  EXPECT_EQ(connectError, "");

  EXPECT_EQ(attachHandle(4711), "4711");
  const Json attach = sent(1);
  EXPECT_EQ(attach["plugin"], "janus.plugin.videoroom");
  EXPECT_EQ(attach["session_id"].get<uint64_t>(), sessionId);
  EXPECT_EQ(attach["token"], "tok");

  // A null completion is allowed: the request is sent and its outcome goes nowhere.
  session->message("4711", {{"request", "join"}, {"room", "1234"}}, Json(), nullptr);
  const std::string text = wire->sent.back();
  // The raw text is searched because the spelling matters: handle "4711" has to leave as a number,
  // while the room "1234" stays the string it was.
  EXPECT_NE(text.find(R"("handle_id":4711,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("room":"1234")"), std::string::npos) << text;
  EXPECT_EQ(text.find("jsep"), std::string::npos) << text;
  session->message("4711", Json::object(), {{"type", "offer"}, {"sdp", "v=0"}}, nullptr);
  EXPECT_EQ(lastSent()["jsep"]["type"], "offer");
  session->trickle("4711", {{"completed", true}});
  EXPECT_EQ(lastSent()["candidate"], Json({{"completed", true}}));
  EXPECT_EQ(lastSent()["handle_id"], 4711);
}

TEST_F(SessionTest, MessageCompletesWithTheEventNotTheAckAndOnlyOnce) {
  connectAndCreate();
  const std::string handle = attachHandle();
  int routed = 0;
  HandleCallbacks callbacks;
  callbacks.event = [&](const Json&, const Json&) { ++routed; };
  session->setHandleCallbacks(handle, callbacks);

  std::vector<std::pair<Json, std::string>> results;
  // Shared by both messages, so the size of `results` is the number of completions run in all.
  auto record = [&](const Json& reply, const std::string& error) { results.emplace_back(reply, error); };
  session->message(handle, {{"request", "join"}}, Json(), record);
  const Json join = lastSent();
  // message() waits for the event, so this leaves the request pending.
  answer(join, {{"janus", "ack"}});
  EXPECT_TRUE(results.empty());
  const Json event = {{"janus", "event"}, {"sender", 4711},
                      {"plugindata", {{"data", {{"videoroom", "joined"}}}}}};
  answer(join, event);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].first["plugindata"]["data"]["videoroom"], "joined");
  EXPECT_EQ(results[0].second, "");
  // A second event with the spent transaction is an ordinary event for the handle.
  answer(join, event);
  EXPECT_EQ(results.size(), 1u);
  // The first event went to the completion alone; only the one with the spent transaction reached
  // the handle.
  EXPECT_EQ(routed, 1);

  // The gateway may send the event before its ack; the late ack is dropped.
  session->message(handle, {{"request", "configure"}}, Json(), record);
  const Json configure = lastSent();
  answer(configure, event);
  answer(configure, {{"janus", "ack"}});
  EXPECT_EQ(results.size(), 2u);
  EXPECT_EQ(routed, 1);
}

TEST_F(SessionTest, RepliesWithUnknownTransactionsAreDroppedAndEventsRoutedBySender) {
  connectAndCreate();
  const std::string handle = attachHandle(4711);
  std::vector<std::string> seen;
  HandleCallbacks callbacks;
  callbacks.event = [&](const Json& data, const Json&) { seen.push_back(data.dump()); };
  callbacks.hangup = [&](const std::string& reason) { seen.push_back(reason); };
  session->setHandleCallbacks(handle, callbacks);
  // Two replies that no request claims, one with an unknown transaction and one with none. Both
  // name a known sender, so only their kind keeps them from the handle.
  wire->onText(R"({"janus":"success","transaction":"nosuchtxn123","sender":4711})");
  wire->onText(R"({"janus":"error","sender":4711,"error":{"reason":"x"}})");
  EXPECT_TRUE(seen.empty());
  wire->onText(R"({"janus":"event","transaction":"nosuchtxn123","sender":4711,"plugindata":{"data":{"a":1}}})");
  // A sender in quotes gives the same key as the number. In the next two texts 4712 has no
  // callbacks and the float 4711.0 matches no handle.
  wire->onText(R"({"janus":"event","sender":"4711","plugindata":{"data":{"a":2}}})");
  wire->onText(R"({"janus":"event","sender":4712,"plugindata":{"data":{"a":3}}})");
  wire->onText(R"({"janus":"hangup","sender":4711.0,"reason":"float sender"})");
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"a":1})", R"({"a":2})"}));
}

TEST_F(SessionTest, RoutesEachKindToItsHandleCallback) {
  connectAndCreate();
  const std::string handle = attachHandle(42);
  std::vector<std::string> calls;
  HandleCallbacks callbacks;
  callbacks.event = [&](const Json& data, const Json& jsep) { calls.push_back("event " + data.dump() + " " + jsep.dump()); };
  callbacks.trickle = [&](const Json& candidate) { calls.push_back("trickle " + candidate.dump()); };
  callbacks.hangup = [&](const std::string& reason) { calls.push_back("hangup " + reason); };
  callbacks.webrtcup = [&] { calls.push_back("webrtcup"); };
  session->setHandleCallbacks(handle, callbacks);
  // Each pair is a text and the one call it should cause, written out with its arguments. An empty
  // expectation means that no callback runs, as for the kind "media" or a missing sender.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"janus":"event","sender":42,"plugindata":{"data":{"x":1}},"jsep":{"type":"offer"}})",
       R"(event {"x":1} {"type":"offer"})"},
      {R"({"janus":"event","sender":42})", "event {} null"},
      {R"({"janus":"event","sender":42,"plugindata":{}})", "event {} null"},
      {R"({"janus":"event","sender":42,"plugindata":{"data":[1]}})", "event {} null"},
      {R"({"janus":"trickle","sender":42,"candidate":{"completed":true}})", R"(trickle {"completed":true})"},
      {R"({"janus":"trickle","sender":42})", "trickle {}"},
      {R"({"janus":"webrtcup","sender":42})", "webrtcup"},
      {R"({"janus":"hangup","sender":42,"reason":"DTLS alert"})", "hangup DTLS alert"},
      {R"({"janus":"hangup","sender":42})", "hangup hangup"},
      {R"({"janus":"detached","sender":42})", "hangup detached"},
      {R"({"janus":"media","sender":42,"type":"audio"})", ""},
      {R"({"janus":"event","plugindata":{"data":{"x":1}}})", ""},
  };
  for (const auto& [text, expected] : cases) {
    calls.clear();
    wire->onText(text);
    // Whole lists are compared, so a text that triggered two callbacks would fail as well.
    EXPECT_EQ(calls, expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{expected}) << text;
  }
}

TEST_F(SessionTest, ErrorTextsOfCompletedRequests) {
  connectAndCreate();
  // Walks through errorText(): gateway reasons and their fallback, plugin failures, then replies
  // without an error. 4294967296 is too large for int32_t and -2147483649 is one below its
  // minimum, so both are reported as code 0. The R"j(...)j" form is needed where the text itself
  // contains a bracket followed by a quote.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"janus":"error","error":{"code":458,"reason":"No such session 1"}})", "No such session 1"},
      {R"({"janus":"error"})", "janus error"},
      {R"({"janus":"error","error":{"code":458}})", "janus error"},
      {R"({"janus":"error","error":"flat"})", "janus error"},
      {R"j({"janus":"event","plugindata":{"data":{"error_code":426,"error":"No such room (9)"}}})j",
       "No such room (9) (426)"},
      {R"({"janus":"event","plugindata":{"data":{"error_code":426}}})", "plugin error (426)"},
      {R"({"janus":"event","plugindata":{"data":{"error":"bad"}}})", "bad (0)"},
      {R"({"janus":"event","plugindata":{"data":{"error_code":4294967296}}})", "plugin error (0)"},
      {R"({"janus":"event","plugindata":{"data":{"error_code":-2147483649}}})", "plugin error (0)"},
      {R"({"janus":"event","plugindata":{"data":{"error_code":"426","error":7}}})", "plugin error (0)"},
      {R"({"janus":"success","plugindata":{"data":{"error_code":433,"error":"Unauthorized"}}})", "Unauthorized (433)"},
      {R"({"janus":"event","plugindata":{"data":{"videoroom":"joined"}}})", ""},
      {R"({"janus":"event","plugindata":"data"})", ""},
  };
  for (const auto& [text, expected] : cases) {
    std::string error = "not called";
    // Handle "1" was never attached; the session does not check that, so the test can do without
    // an attach.
    session->message("1", Json::object(), Json(), [&](const Json&, const std::string& e) { error = e; });
    Json reply = Json::parse(text);
    answer(lastSent(), reply);
    EXPECT_EQ(error, expected) << text;
  }
}

TEST_F(SessionTest, RequestsExpireAfterMoreThan25Seconds) {
  connectAndCreate();
  std::string error = "not called";
  session->message("1", Json::object(), Json(), [&](const Json& reply, const std::string& e) {
    // A request that expired gets a null reply, so a completion has to look at the error before it
    // reads any member.
    EXPECT_TRUE(reply.is_null());
    error = e;
  });
  // An age of exactly 25 s is still within the limit, because tick() compares with greater than;
  // the single nanosecond below tips it.
  clock.advance(25s);
  session->tick();
  EXPECT_EQ(error, "not called");
  clock.advance(1ns);
  session->tick();
  EXPECT_EQ(error, "timeout");
}

TEST_F(SessionTest, KeepAliveOnEveryTenthTickAfterTheCreateReply) {
  connectAndCreate();
  for (int second = 1; second <= 30; ++second) {
    clock.advance(1s);
    const size_t before = wire->sent.size();
    session->tick();
    const bool sentKeepAlive = wire->sent.size() > before;
    // True for ticks 10, 20 and 30. Ticks are counted, not seconds, so the clock step above has no
    // part in which of them sends.
    EXPECT_EQ(sentKeepAlive, second % 10 == 0) << second;
    if (sentKeepAlive) {
      EXPECT_EQ(lastSent()["janus"], "keepalive");
      EXPECT_EQ(lastSent()["session_id"], 77);
      answer(lastSent(), {{"janus", "ack"}});
    }
  }
}

TEST_F(SessionTest, UnansweredCreateTimesOutWithoutKeepAlives) {
  startConnect();
  // After this loop the create is exactly 25 s old, which is not yet a timeout; the tick after it
  // sees 26 s.
  for (int second = 1; second <= 25; ++second) {
    clock.advance(1s);
    session->tick();
  }
  EXPECT_EQ(connectCalls, 0);
  clock.advance(1s);
  session->tick();
  EXPECT_EQ(connectCalls, 1);
  EXPECT_EQ(connectError, "timeout");
  // Twenty more ticks would bring two keep-alives if the failed create had armed them.
  for (int second = 0; second < 20; ++second) {
    clock.advance(1s);
    session->tick();
  }
  EXPECT_EQ(wire->sent.size(), 1u) << "only the create";
}

TEST_F(SessionTest, FailedKeepAliveMeansConnectionLost) {
  // One way the gateway may treat a keep-alive, and the number of losses it should lead to.
  struct Case {
    const char* name;
    std::optional<Json> reply;  // nothing: never answered
    int lost;
  };
  for (const Case& c : {Case{"ack", Json{{"janus", "ack"}}, 0},
                        Case{"error", Json{{"janus", "error"}, {"error", {{"code", 458}, {"reason", "No such session"}}}}, 1},
                        Case{"silence", std::nullopt, 1}}) {
    // The previous session still holds its own Wire, so what it does when it is overwritten and
    // closed does not show up in the new one.
    wire = std::make_shared<Wire>();
    session = makeSession();
    connectCalls = 0;
    int lost = 0;
    session->setOnConnectionLost([&] { ++lost; });
    connectAndCreate();
    for (int i = 0; i < 10; ++i) {
      clock.advance(1s);
      session->tick();
    }
    ASSERT_EQ(lastSent()["janus"], "keepalive") << c.name;
    if (c.reply) answer(lastSent(), *c.reply);
    // Nine steps of 3 s make the keep-alive 27 s old, past the 25 s limit, but bring the count
    // only to tick 19, so no second keep-alive blurs the result.
    for (int i = 0; i < 9; ++i) {  // past the keep-alive's expiry, short of the next one
      clock.advance(3s);
      session->tick();
    }
    EXPECT_EQ(lost, c.lost) << c.name;
  }
}

TEST_F(SessionTest, TransportLostBeforeTheCreateReplyFailsConnect) {
  // The second pair has an empty reason, for which handleClose() puts in a text of its own, as an
  // empty error would mean success.
  for (const auto& [reason, expected] : {std::pair<std::string, std::string>{"Connection refused", "Connection refused"},
                                         {"", "connection failed"}}) {
    wire = std::make_shared<Wire>();
    session = makeSession();
    connectCalls = 0;
    int lost = 0;
    session->setOnConnectionLost([&] { ++lost; });
    session->connect([&](const std::string& error) {
      ++connectCalls;
      connectError = error;
    });
    // onOpen was not called, so no "create" has been sent and connect's completion is all there is
    // to fail.
    wire->onClose(reason);
    EXPECT_EQ(connectCalls, 1);
    EXPECT_EQ(connectError, expected);
    // There was no session to lose yet, so only connect's completion hears of it.
    EXPECT_EQ(lost, 0);
  }
}

TEST_F(SessionTest, TransportLostAfterConnectFailsEverythingAndReportsLoss) {
  int lost = 0;
  session->setOnConnectionLost([&] { ++lost; });
  connectAndCreate();
  const std::string handle = attachHandle();
  std::string hangup;
  HandleCallbacks callbacks;
  callbacks.hangup = [&](const std::string& reason) { hangup = reason; };
  session->setHandleCallbacks(handle, callbacks);
  std::string pending = "not called";
  session->message(handle, Json::object(), Json(), [&](const Json& reply, const std::string& error) {
    EXPECT_TRUE(reply.is_null());
    pending = error;
  });

  // The reason is not handed on: requests and handles get the fixed text "closed", and only a
  // connect still waiting would have seen it.
  wire->onClose("closed (1001)");
  EXPECT_EQ(pending, "closed");
  EXPECT_EQ(hangup, "closed");
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(connectCalls, 1) << "the connect completion is not called again";

  const size_t sentBefore = wire->sent.size();
  std::string later;
  session->attach("janus.plugin.videoroom", [&](const std::string&, const std::string& error) { later = error; });
  EXPECT_EQ(later, "closed");
  // The request was refused before it reached the transport.
  EXPECT_EQ(wire->sent.size(), sentBefore);

  // The ticker goes on; each failed keep-alive reports the loss again until the owner closes.
  for (int i = 0; i < 10; ++i) {
    clock.advance(1s);
    session->tick();
  }
  // The first loss came from onClose, the second from the keep-alive of the tenth tick, which
  // request() refuses because connected_ is false.
  EXPECT_EQ(lost, 2);
  session->close();
  EXPECT_EQ(wire->sent.size(), sentBefore) << "no destroy for a lost session";
}

TEST_F(SessionTest, CloseOnceDestroysAndDropsPendingCompletionsUncalled) {
  int lost = 0;
  session->setOnConnectionLost([&] { ++lost; });
  connectAndCreate();
  bool called = false;
  session->message("1", Json::object(), Json(), [&](const Json&, const std::string&) { called = true; });
  const size_t sentBefore = wire->sent.size();

  session->close();
  // Returns at once, so the counts below stay at one close and one "destroy".
  session->close();
  EXPECT_EQ(wire->closes, 1);
  ASSERT_EQ(wire->sent.size(), sentBefore + 1);
  const Json destroy = lastSent();
  EXPECT_EQ(destroy["janus"], "destroy");
  EXPECT_EQ(destroy["session_id"], 77);
  EXPECT_EQ(destroy["token"], "tok");
  // Unlike a transport loss, close() drops waiting completions without telling them.
  EXPECT_FALSE(called);

  std::string error;
  session->message("1", Json::object(), Json(), [&](const Json&, const std::string& e) { error = e; });
  EXPECT_EQ(error, "closed");
  EXPECT_EQ(wire->sent.size(), sentBefore + 1);
  // A transport that reports anyway changes nothing.
  wire->onClose("late");
  EXPECT_EQ(lost, 0);
}

TEST_F(SessionTest, RequestsBeforeTheSessionExistsOrAfterCloseFailAtOnce) {
  std::string error;
  // The first of two moments without a session, before connect(); the other is while the create is
  // unanswered. Both report "closed", although nothing has been closed.
  session->attach("janus.plugin.videoroom", [&](const std::string&, const std::string& e) { error = e; });
  EXPECT_EQ(error, "closed");
  startConnect();
  // Cleared so that the next check cannot pass on the text left by the first attach.
  error.clear();
  session->attach("janus.plugin.videoroom", [&](const std::string&, const std::string& e) { error = e; });
  EXPECT_EQ(error, "closed") << "before the create reply";

  // A session that never connected sends no destroy, and its waiting connect is never called.
  session->close();
  // The one text is the "create".
  EXPECT_EQ(wire->sent.size(), 1u);
  EXPECT_EQ(wire->closes, 1);
  EXPECT_EQ(connectCalls, 0);
}

TEST_F(SessionTest, SessionClosedDuringAttachIsFreed) {
  connectAndCreate();
  // The completion holds the session strongly, as an owner's block may.
  session->attach("janus.plugin.videoroom", [keep = session](const std::string&, const std::string&) {});
  // pending_ holds the completion and the completion holds the session, a cycle that close()
  // breaks by dropping the entry. Without that, the reset() below would free nothing.
  std::weak_ptr<Session> weak = session;
  session->close();
  session.reset();
  EXPECT_TRUE(weak.expired());
}

TEST_F(SessionTest, MalformedTextsAreIgnored) {
  startConnect();
  const Json create = lastSent();
  const std::string transaction = create["transaction"];
  // Each text fails in its own way: empty, not JSON, JSON but no object, cut off, a byte that is
  // not UTF-8, members of the wrong type, and very deep nesting. Three of them come close to a
  // valid create reply, which must not be enough.
  for (const std::string& text :
       {std::string(""), std::string("not json"), std::string("[1,2]"), std::string("42"), std::string("\"success\""),
        std::string("{\"janus\":\"success\""), std::string("{\"janus\":\"success\",\"transaction\":\"") + transaction + "\xff\"}",
        std::string("{\"janus\":5,\"transaction\":[\"") + transaction + "\"]}",
        std::string(100000, '[')}) {
    wire->onText(text);
  }
  EXPECT_EQ(connectCalls, 0);
  // The create is still pending after all of that, and a proper reply completes it as usual.
  answer(create, {{"janus", "success"}, {"data", {{"id", 9}}}});
  EXPECT_EQ(connectCalls, 1);
  EXPECT_EQ(connectError, "");
}

TEST_F(SessionTest, RepliesWithoutUsableIdsFailTheirRequests) {
  startConnect();
  // A session id has to be a number, so "77" in quotes fails, while an attach reply may carry its
  // id as a string.
  answer(lastSent(), {{"janus", "success"}, {"data", {{"id", "77"}}}});
  EXPECT_EQ(connectCalls, 1);
  EXPECT_NE(connectError, "");

  wire = std::make_shared<Wire>();
  session = makeSession();
  connectCalls = 0;
  connectAndCreate();
  // No data at all, a negative id and an array. replyId() finds nothing in the first, and the type
  // check in attach() refuses the other two.
  for (const Json& reply : {Json{{"janus", "success"}}, Json{{"janus", "success"}, {"data", {{"id", -3}}}},
                            Json{{"janus", "success"}, {"data", {{"id", Json::array()}}}}}) {
    // Starts as "unset", so that an empty handle afterwards proves that the completion ran.
    std::string handle = "unset";
    std::string error;
    session->attach("janus.plugin.videoroom", [&](const std::string& id, const std::string& e) {
      handle = id;
      error = e;
    });
    answer(lastSent(), reply);
    EXPECT_EQ(handle, "") << reply.dump();
    EXPECT_NE(error, "") << reply.dump();
  }
}

TEST_F(SessionTest, TextIsWrittenAsUtf8AndInvalidBytesAreReplaced) {
  connectAndCreate();
  // A display cut inside a character, next to one written whole.
  session->message("1", {{"display", std::string("Ay\xC5\x9F""e \xE2\x82")}}, Json(), nullptr);
  const std::string text = wire->sent.back();
  // C5 9F is a whole character and passes unchanged; E2 82 is the start of a three-byte one and
  // becomes the single replacement character EF BF BD. The literals are split before the "e"
  // because the hex escape would otherwise take it in as a digit.
  EXPECT_NE(text.find("\"display\":\"Ay\xC5\x9F""e \xEF\xBF\xBD\""), std::string::npos) << text;
}

TEST_F(SessionTest, DetachForgetsTheHandleBeforeTheGatewaysDetached) {
  connectAndCreate();
  const std::string handle = attachHandle(5);
  int hangups = 0;
  HandleCallbacks callbacks;
  callbacks.hangup = [&](const std::string&) { ++hangups; };
  session->setHandleCallbacks(handle, callbacks);
  // Erases the callbacks before it sends, so the "detached" fed in below finds no handle to hang
  // up.
  session->detach(handle);
  EXPECT_EQ(lastSent()["janus"], "detach");
  EXPECT_EQ(lastSent()["handle_id"], 5);
  wire->onText(R"({"janus":"detached","sender":5})");
  EXPECT_EQ(hangups, 0);
}

TEST_F(SessionTest, TickerThreadMayEndTheSessionItself) {
  wire = std::make_shared<Wire>();
  // The thread ticks once per real second, but the clock is still the fake one, so nothing ages
  // until the test advances it.
  session = makeSession(/*tickerThread=*/true);
  connectAndCreate();
  std::weak_ptr<Session> weak = session;
  // Only the completion keeps the session alive; the expiry on the ticker thread drops the last reference.
  std::atomic<bool> expired{false};
  session->message("1", Json::object(), Json(), [keep = session, &expired](const Json&, const std::string& error) {
    // Runs on the ticker thread, which is why the flag is atomic.
    if (error == "timeout") expired = true;
  });
  session.reset();
  // Checks the premise: if nothing kept the session alive here, the expiry below would show
  // nothing.
  ASSERT_FALSE(weak.expired());
  // Makes the message 26 s old, so the thread's next tick expires it and lets go of the
  // completion.
  clock.advance(26s);
  // The destructor's close is the last thing the session does.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (wire->closes == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(expired);
  // The last strong reference goes before the destructor runs, so once the close has been counted
  // the weak one has expired.
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(wire->closes, 1);
}

TEST(TransactionIdTest, TwelveCharactersOfTheAlphabetAndNoRepeats) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = makeTransactionId();
    ASSERT_TRUE(std::regex_match(id, std::regex("[a-z0-9]{12}"))) << id;
    ids.insert(id);
  }
  // A set keeps one copy of equal ids, so a single repeat would make it smaller than 1000.
  EXPECT_EQ(ids.size(), 1000u);
}

TEST(LogHookTest, SinkMayReplaceItselfAndEmptySinkDrops) {
  log("dropped without a sink");
  std::vector<std::string> first;
  std::vector<std::string> second;
  // The first sink installs the second from inside its own call; a log() that held a plain mutex
  // while calling it would hang here. "one" thus goes to the first sink and "two" to the second.
  setLog([&](const std::string& line) {
    first.push_back(line);
    setLog([&](const std::string& next) { second.push_back(next); });
  });
  log("one");
  log("two");
  // Also removes the sink before the locals it refers to go out of scope.
  setLog(nullptr);
  log("three");
  EXPECT_EQ(first, std::vector<std::string>{"one"});
  EXPECT_EQ(second, std::vector<std::string>{"two"});
}

}  // namespace
}  // namespace brevanta::janus
