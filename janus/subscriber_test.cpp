// The subscriber's signalling against a scripted gateway: request shapes, failures, endings, and stop()
// racing the gateway's replies.
#include "janus/subscriber.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "janus/log.h"
#include "rtc/sdp_test_offers.h"

namespace brevanta::janus {
namespace {

using namespace std::chrono_literals;

// The gateway end of a session: records what was sent and lets the test answer.
struct Gateway {
  // Guards sent: the connection's own threads send answers and candidates while the test thread
  // reads.
  std::mutex mutex;
  std::vector<Json> sent;
  std::function<void()> onOpen;
  std::function<void(const std::string&)> onText;

  // Returns copies, so the test can look at them while more messages come in.
  std::vector<Json> requests(const std::string& kind) {
    std::lock_guard lock(mutex);
    std::vector<Json> out;
    for (const auto& m : sent) {
      if (m.value("janus", "") == kind) out.push_back(m);
    }
    return out;
  }
  // Gives a null Json when nothing of that kind was sent. Indexing it yields null again, so a
  // polling test can compare fields before the message exists.
  Json last(const std::string& kind) {
    auto all = requests(kind);
    return all.empty() ? Json() : all.back();
  }
  // Runs onText on the calling thread, which is why many tests check the outcome right after a
  // reply without waiting.
  void reply(const Json& message) { onText(message.dump()); }
};

// Polls 500 times at 10 ms, about 5 s, and looks once more after the last sleep.
bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class ScriptedTransport final : public Transport {
public:
  explicit ScriptedTransport(std::shared_ptr<Gateway> gateway) : gateway_(std::move(gateway)) {}
  // Connects nothing. It hands the session's callbacks to the gateway, and the test plays the open
  // and the messages through them.
  void open(const std::string&, const std::string&) override {
    gateway_->onOpen = onOpen;
    gateway_->onText = onText;
  }
  void send(const std::string& text) override {
    std::lock_guard lock(gateway_->mutex);
    gateway_->sent.push_back(Json::parse(text));
  }
  void close() override {}

private:
  std::shared_ptr<Gateway> gateway_;
};

// Each test starts with an open session and a subscriber that has not started. The usual order is
// start(), answerAttach(), answerJoin(), since each answer takes its transaction from the request
// before it.
class SubscriberSignalling : public ::testing::Test {
protected:
  void SetUp() override { connect("4321"); }
  // A stopped connection is let go on a thread of its own, and a callback already under way there may
  // still reach the session, whose fake gateway lives in this fixture: let it finish first.
  void TearDown() override {
    // Tests that destroy the subscriber themselves leave a null pointer here.
    if (subscriber) subscriber->stop();
    std::this_thread::sleep_for(200ms);
  }

  // Can be called again within a test: gateway, session and subscriber are then replaced by new
  // ones, while completions and ended carry over.
  void connect(const std::string& pin) {
    gateway = std::make_shared<Gateway>();
    Config config;
    config.room = "1234";
    config.pin = pin;
    session = Session::create(std::make_unique<ScriptedTransport>(gateway), config, SessionTiming{&clock, false});
    session->connect([](const std::string&) {});
    gateway->onOpen();
    // The session sends "create" once the transport is open, so onOpen comes first. The reply must
    // carry that request's transaction; 99 becomes the session id.
    gateway->reply({{"janus", "success"}, {"transaction", gateway->last("create")["transaction"]}, {"data", {{"id", 99}}}});
    subscriber = Subscriber::create(session);
    subscriber->onEnded = [this] { ++ended; };
  }

  void start() {
    subscriber->start("feed-7", [this](const std::string& error) {
      // The completion may run on a thread of the connection, so the list is locked here and in
      // completionTexts(). An empty string stands for success.
      std::lock_guard lock(mutex);
      completions.push_back(error);
    });
  }
  void answerAttach() {
    // 77 becomes the handle id; the later events name it as their sender, and the detach tests
    // look for it.
    gateway->reply({{"janus", "success"}, {"transaction", gateway->last("attach")["transaction"]}, {"data", {{"id", 77}}}});
  }
  void answerJoin(const Json& extra) {
    Json event = {{"janus", "event"},
                  {"transaction", gateway->last("message")["transaction"]},
                  {"sender", 77},
                  {"plugindata", {{"plugin", "janus.plugin.videoroom"}, {"data", {{"videoroom", "attached"}}}}}};
    // update replaces whole top-level keys: an extra with its own plugindata drops the "attached"
    // data above instead of merging into it.
    event.update(extra);
    gateway->reply(event);
  }
  // An event without a transaction, as the gateway sends it unasked. The jsep key is left out when
  // null, not sent as null.
  void event(const Json& data, const Json& jsep = Json()) {
    Json message = {{"janus", "event"}, {"sender", 77}, {"plugindata", {{"data", data}}}};
    if (!jsep.is_null()) message["jsep"] = jsep;
    gateway->reply(message);
  }
  std::vector<std::string> completionTexts() {
    std::lock_guard lock(mutex);
    return completions;
  }

  FakeClock clock;
  std::shared_ptr<Gateway> gateway;
  std::shared_ptr<Session> session;
  std::shared_ptr<Subscriber> subscriber;
  std::mutex mutex;
  std::vector<std::string> completions;
  // Atomic because onEnded can also be called from the connection's state callback, on another
  // thread.
  std::atomic<int> ended{0};
};

TEST_F(SubscriberSignalling, JoinsAsSubscriberOfTheFeedWithThePin) {
  start();
  EXPECT_EQ(gateway->last("attach")["plugin"], "janus.plugin.videoroom");
  answerAttach();
  const Json join = gateway->last("message");
  EXPECT_EQ(join["handle_id"], 77);
  EXPECT_EQ(join["body"], (Json{{"request", "join"},
                                {"ptype", "subscriber"},
                                {"room", "1234"},
                                {"pin", "4321"},
                                {"streams", Json::array({{{"feed", "feed-7"}}})}}));
  // The gateway makes the offer in this exchange, so the join carries no description.
  EXPECT_FALSE(join.contains("jsep"));
}

TEST_F(SubscriberSignalling, EmptyPinIsNotSent) {
  // Replaces the connection from SetUp, which has a pin.
  connect("");
  start();
  answerAttach();
  EXPECT_FALSE(gateway->last("message")["body"].contains("pin"));
}

TEST_F(SubscriberSignalling, JoinFailuresReachTheCompletion) {
  struct Case {
    const char* name;
    Json extra;
    std::string error;
  };
  // The first three fail on the gateway's reply alone. The last has an offer, but its SDP is one
  // bare version line, so it fails in setRemoteDescription.
  const std::vector<Case> cases = {
      {"plugin error", {{"plugindata", {{"data", {{"error_code", 428}, {"error", "No such feed"}}}}}}, "No such feed (428)"},
      {"no jsep", Json::object(), "no offer from Janus"},
      {"jsep not an object", {{"jsep", "offer"}}, "no offer from Janus"},
      {"offer without ICE credentials", {{"jsep", {{"type", "offer"}, {"sdp", "v=0\r\n"}}}}, "offer rejected: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connect("4321");
    // The list belongs to the fixture and outlives connect(), so the previous case's text has to
    // go before the count of one is checked.
    completions.clear();
    start();
    answerAttach();
    answerJoin(c.extra);
    const auto texts = completionTexts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].substr(0, c.error.size()), c.error);
    // After "offer rejected: " comes the library's own wording, which the test does not fix; it
    // just demands at least one character of it.
    EXPECT_GE(texts[0].size(), c.error.size() + (c.error == "offer rejected: " ? 1 : 0)) << texts[0];
  }
}

TEST_F(SubscriberSignalling, AnswersTheOfferWithStartAndTricklesItsCandidates) {
  start();
  answerAttach();
  answerJoin({{"jsep", {{"type", "offer"}, {"sdp", rtc::testing::kGatewayH264Offer}}}});
  // The connection makes its answer on its own threads, so this one has to be waited for.
  ASSERT_TRUE(waitFor([&] { return gateway->last("message")["body"]["request"] == "start"; }));
  const Json start = gateway->last("message");
  EXPECT_TRUE(waitFor([&] { return !gateway->requests("trickle").empty(); })) << "no local candidate trickled";
  ASSERT_EQ(start["body"], (Json{{"request", "start"}, {"room", "1234"}}));
  EXPECT_EQ(start["jsep"]["type"], "answer");
  const std::string answer = start["jsep"]["sdp"];
  // The answer must not accept retransmission streams, header extensions or transport-wide
  // congestion control. It must keep PLI and REMB for payload type 107, the feedback behind key
  // frame and bitrate requests.
  EXPECT_EQ(answer.find("rtx"), std::string::npos);
  EXPECT_EQ(answer.find("a=extmap"), std::string::npos);
  EXPECT_EQ(answer.find("transport-cc"), std::string::npos);
  EXPECT_NE(answer.find("a=rtcp-fb:107 nack pli"), std::string::npos);
  EXPECT_NE(answer.find("a=rtcp-fb:107 goog-remb"), std::string::npos);

  // The gateway's "started" completes the start; its renegotiation offer is answered with a second one.
  gateway->reply({{"janus", "event"}, {"transaction", start["transaction"]}, {"sender", 77},
                  {"plugindata", {{"data", {{"videoroom", "event"}, {"started", "ok"}}}}}});
  EXPECT_EQ(completionTexts(), std::vector<std::string>{""});
  // The latest message is already a "start", so its kind cannot show a second answer; a growing
  // count can.
  const size_t messagesBefore = gateway->requests("message").size();
  event({{"videoroom", "updated"}}, {{"type", "offer"}, {"sdp", rtc::testing::kGatewayH264Offer}});
  ASSERT_TRUE(waitFor([&] { return gateway->requests("message").size() > messagesBefore; }));
  const Json second = gateway->last("message");
  ASSERT_EQ(second["body"]["request"], "start");
  gateway->reply({{"janus", "event"}, {"transaction", second["transaction"]}, {"sender", 77},
                  {"plugindata", {{"data", {{"videoroom", "event"}, {"started", "ok"}}}}}});
  // The renegotiation's answer reports to the completion given to start(), hence a second empty
  // text.
  EXPECT_EQ(completionTexts(), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(ended.load(), 0);
}

TEST_F(SubscriberSignalling, CandidatesBeforeTheOfferAreAppliedOnceItIsSet) {
  // Full trickle: the gateway's candidates come before the event with the offer, when there is no
  // connection yet. One that the connection refuses shows, by its log line, that it was applied.
  std::mutex logMutex;
  std::vector<std::string> lines;
  // The sink refers to locals of this test, so it is taken out again at the end, before they go
  // out of scope.
  setLog([&](const std::string& line) {
    std::lock_guard lock(logMutex);
    lines.push_back(line);
  });
  const auto rejections = [&] {
    std::lock_guard lock(logMutex);
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.rfind("remote candidate rejected: ", 0) == 0; });
  };
  start();
  answerAttach();
  gateway->reply({{"janus", "trickle"}, {"sender", 77}, {"candidate", {{"sdpMid", "0"}, {"candidate", "candidate:bogus"}}}});
  // The end-of-candidates mark arrives early too; it adds no rejection line to the count.
  gateway->reply({{"janus", "trickle"}, {"sender", 77}, {"candidate", {{"completed", true}}}});
  EXPECT_EQ(rejections(), 0);
  answerJoin({{"jsep", {{"type", "offer"}, {"sdp", rtc::testing::kGatewayH264Offer}}}});
  // Checked without waiting: the held candidate is applied within the call that sets the offer.
  EXPECT_EQ(rejections(), 1) << "the early candidate was not applied after the offer";
  // Later ones go straight to the connection.
  gateway->reply({{"janus", "trickle"}, {"sender", 77}, {"candidate", {{"sdpMid", "0"}, {"candidate", "candidate:late"}}}});
  // One rejection from the held candidate and one from this late one.
  EXPECT_EQ(rejections(), 2);
  subscriber->stop();
  setLog(nullptr);
}

// Leaving, destruction and hangup are each reported, so the count rises by one at every step
// instead of stopping at the first.
TEST_F(SubscriberSignalling, EndingsOfTheFeed) {
  start();
  answerAttach();
  event({{"videoroom", "event"}, {"unpublished", "feed-7"}});
  EXPECT_EQ(ended.load(), 0) << "an unpublished feed comes back as a renegotiation, not an ending";
  event({{"videoroom", "event"}, {"leaving", "feed-7"}});
  EXPECT_EQ(ended.load(), 1);
  event({{"videoroom", "destroyed"}});
  EXPECT_EQ(ended.load(), 2);
  gateway->reply({{"janus", "hangup"}, {"sender", 77}, {"reason", "DTLS alert"}});
  EXPECT_EQ(ended.load(), 3);
  subscriber->stop();
  event({{"videoroom", "destroyed"}});
  EXPECT_EQ(ended.load(), 3) << "reported after stop";
}

TEST_F(SubscriberSignalling, StopTwiceDetachesOnce) {
  start();
  answerAttach();
  subscriber->stop();
  subscriber->stop();
  // With this there are three stops in all, and still one detach.
  subscriber.reset();  // the destructor stops again
  ASSERT_EQ(gateway->requests("detach").size(), 1u);
  EXPECT_EQ(gateway->last("detach")["handle_id"], 77);
}

// At the time of the stop there is no handle to detach. The attach reply then brings 77, which
// must be given back at once, without a join and without calling the completion.
TEST_F(SubscriberSignalling, StopBeforeTheAttachReplyDetachesTheLateHandle) {
  start();
  subscriber->stop();
  EXPECT_TRUE(gateway->requests("detach").empty());
  answerAttach();
  ASSERT_EQ(gateway->requests("detach").size(), 1u) << "the late handle stays on the gateway";
  EXPECT_EQ(gateway->last("detach")["handle_id"], 77);
  EXPECT_TRUE(gateway->requests("message").empty()) << "joined after stop";
  EXPECT_TRUE(completionTexts().empty());
}

// As above, but the test has let go of the subscriber by the time the reply comes, so the detach
// cannot depend on it.
TEST_F(SubscriberSignalling, DestroyedBeforeTheAttachReplyDetachesTheLateHandle) {
  start();
  subscriber.reset();
  answerAttach();
  ASSERT_EQ(gateway->requests("detach").size(), 1u);
  EXPECT_EQ(gateway->last("detach")["handle_id"], 77);
  EXPECT_TRUE(gateway->requests("message").empty());
}

// Offers come after the stop in both ways, as the join's reply and as an unasked update, and
// neither may lead to a connection.
TEST_F(SubscriberSignalling, StopBeforeTheOfferMakesNoPeerConnection) {
  start();
  answerAttach();
  subscriber->stop();
  answerJoin({{"jsep", {{"type", "offer"}, {"sdp", rtc::testing::kGatewayH264Offer}}}});
  event({{"videoroom", "updated"}}, {{"type", "offer"}, {"sdp", rtc::testing::kGatewayH264Offer}});
  // A connection would answer (a "start") and trickle its candidates within milliseconds.
  std::this_thread::sleep_for(300ms);
  // The one message is the join, sent before the stop.
  EXPECT_EQ(gateway->requests("message").size(), 1u) << "an answer went out after stop";
  EXPECT_TRUE(gateway->requests("trickle").empty());
  EXPECT_TRUE(completionTexts().empty());
}

}  // namespace
}  // namespace brevanta::janus
