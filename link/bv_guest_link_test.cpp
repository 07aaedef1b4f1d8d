// The guest link against a gateway played by the test: states, the feed display dispatch, subscriptions and
// their retries, the program-gone check, key-frame pacing and teardown.
#include "link/bv_guest_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

#include "janus/gateway_test_support.h"
#include "janus/json_text.h"

namespace brevanta {
namespace {

using janus::Json;
using namespace std::chrono_literals;

const std::string US(1, kDisplaySeparator);
constexpr uint64_t kPublisherHandle = 4711;

// Everything the link's session wrote, and the session's callbacks for the test's replies.
struct Wire {
  std::mutex m;
  std::condition_variable changed;
  std::vector<Json> sent;
  std::function<void()> onOpen;
  std::function<void(const std::string&)> onText;

  std::vector<Json> of(const std::string& kind, const std::string& request = "") {
    std::lock_guard lock(m);
    std::vector<Json> out;
    for (const Json& message : sent) {
      if (message.value("janus", "") != kind) continue;
      if (!request.empty() && (!message.contains("body") || message["body"].value("request", "") != request)) continue;
      out.push_back(message);
    }
    return out;
  }
  bool waitFor(const std::string& kind, size_t count, std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(m);
    return changed.wait_for(lock, timeout, [&] {
      return static_cast<size_t>(std::count_if(sent.begin(), sent.end(), [&](const Json& message) {
               return message.value("janus", "") == kind;
             })) >= count;
    });
  }
  void answer(const Json& request, Json reply) {
    reply["transaction"] = request["transaction"];
    onText(reply.dump());
  }
};

class FakeTransport final : public janus::Transport {
public:
  explicit FakeTransport(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}
  void open(const std::string&, const std::string&) override {
    std::lock_guard lock(wire_->m);
    wire_->onOpen = onOpen;
    wire_->onText = onText;
  }
  void send(const std::string& text) override {
    // Woken under the lock: a waiter that returns may end the test and take the wire with it.
    std::lock_guard lock(wire_->m);
    wire_->sent.push_back(Json::parse(text));
    wire_->changed.notify_all();
  }
  void close() override {}

private:
  std::shared_ptr<Wire> wire_;
};

// A link whose session runs over the test's wire, joined as publisher 1001 once join() returns.
class Rig {
public:
  explicit Rig(const std::string& name = "Ada", const std::string& tag = "t") {
    auto room = std::make_shared<BVLinkRoom>();
    room->setWs("ws://gateway.test");
    room->setRoom("1234");
    BVGuestLinkEnvironment environment;
    environment.clock = &clock;
    environment.programGoneDelay = 150ms;
    environment.subscriptionRetryDelay = 20ms;
    environment.subscriptionRetryMax = 40ms;
    environment.makeTransport = [wire = wire] { return std::make_unique<FakeTransport>(wire); };
    link = BVGuestLink::initWithRoom(room, name, tag, environment);
    link->onState.set([this](BVLinkState state) { record("state:" + std::to_string(state)); });
    link->onHostRequest.set([this](int32_t edge, int32_t fps, int32_t shortEdge) {
      record("request:" + std::to_string(edge) + "," + std::to_string(fps) + "," + std::to_string(shortEdge));
    });
    link->onHostOrientation.set([this](int32_t orientation) { record("orientation:" + std::to_string(orientation)); });
    link->onHostMonitor.set([this](int32_t mic, int32_t spk) {
      record("monitor:" + std::to_string(mic) + "," + std::to_string(spk));
    });
  }
  ~Rig() {
    if (link) link->stop();
  }

  void join() {
    link->start();
    wire->onOpen();
    wire->answer(wire->of("create").back(), {{"janus", "success"}, {"data", {{"id", 77}}}});
    ASSERT_TRUE(wire->waitFor("attach", 1));
    wire->answer(wire->of("attach").back(), {{"janus", "success"}, {"data", {{"id", kPublisherHandle}}}});
    const Json join = wire->of("message", "join").at(0);
    EXPECT_EQ(join["body"].value("display", ""), link->display());
    wire->answer(join, {{"janus", "event"},
                        {"sender", kPublisherHandle},
                        {"plugindata",
                         {{"plugin", "janus.plugin.videoroom"},
                          {"data", {{"videoroom", "joined"}, {"id", 1001}, {"publishers", Json::array()}}}}}});
    ASSERT_EQ(link->publisherId(), "1001");
  }

  // Subscriber attaches: every attach after the publisher's own.
  size_t subscriberAttaches() { return wire->of("attach").size() - 1; }
  void failLastAttach() {
    wire->answer(wire->of("attach").back(), {{"janus", "error"}, {"error", {{"code", 490}, {"reason", "refused"}}}});
  }
  // Display texts the publisher sent after its join.
  std::vector<std::string> displaysSent() {
    std::vector<std::string> out;
    for (const Json& m : wire->of("message", "configure")) {
      if (m["body"].contains("display")) out.push_back(m["body"]["display"]);
    }
    return out;
  }

  void record(const std::string& call) {
    std::lock_guard lock(m);
    calls.push_back(call);
    changed.notify_all();
  }
  std::vector<std::string> take() {
    std::lock_guard lock(m);
    return std::exchange(calls, {});
  }
  bool waitForCall(const std::string& call, std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(m);
    return changed.wait_for(lock, timeout, [&] { return std::find(calls.begin(), calls.end(), call) != calls.end(); });
  }

  FakeClock clock;
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  std::mutex m;
  std::condition_variable changed;
  std::vector<std::string> calls;
  std::shared_ptr<BVGuestLink> link;
};

janus::Feed feed(const std::string& id, const std::string& display) { return {id, display, "opus", "h264"}; }

TEST(BVGuestLink, StateRules) {
  Rig rig;
  struct Step {
    BVLinkState set;
    bool stopFirst;
    BVLinkState stored;
    std::vector<std::string> reported;
  };
  // One sequence, in order: a repeat is not reported; 3 is final; after stop only 3 and 4 are taken and,
  // with the state callback cleared, none is reported.
  const Step steps[] = {
      {BVLinkStateLive, false, BVLinkStateLive, {"state:1"}},
      {BVLinkStateLive, false, BVLinkStateLive, {}},
      {BVLinkStateLost, false, BVLinkStateLost, {"state:2"}},
      {BVLinkStateConnecting, false, BVLinkStateConnecting, {"state:0"}},
      {BVLinkStateLost, true, BVLinkStateConnecting, {}},
      {BVLinkStateClosed, false, BVLinkStateClosed, {}},
      {BVLinkStateKicked, false, BVLinkStateClosed, {}},
  };
  for (const Step& step : steps) {
    if (step.stopFirst) rig.link->stop();
    rig.link->setState(step.set);
    EXPECT_EQ(rig.link->state(), step.stored) << step.set;
    EXPECT_EQ(rig.take(), step.reported) << step.set;
  }

  Rig kicked;
  kicked.link->setState(BVLinkStateKicked);
  kicked.link->setState(BVLinkStateLost);
  kicked.link->setState(BVLinkStateClosed);
  EXPECT_EQ(kicked.take(), std::vector<std::string>{"state:3"});
}

TEST(BVGuestLink, StatesReachTheOwnerInTheOrderTaken) {
  // The report of 1 is held up until another thread has taken 2: the owner must still end on 2.
  Rig rig;
  std::promise<void> lostTaken;
  std::shared_future<void> lostTakenFuture = lostTaken.get_future().share();
  std::vector<BVLinkState> seen;
  std::mutex seenM;
  rig.link->onState.set([&](BVLinkState state) {
    if (state == BVLinkStateLive) lostTakenFuture.wait_for(2s);
    std::lock_guard lock(seenM);
    seen.push_back(state);
  });
  std::thread live([&] { rig.link->setState(BVLinkStateLive); });
  while (rig.link->state() != BVLinkStateLive) std::this_thread::yield();
  std::thread lost([&] {
    rig.link->setState(BVLinkStateLost);
    lostTaken.set_value();
  });
  live.join();
  lost.join();
  std::lock_guard lock(seenM);
  EXPECT_EQ(seen, (std::vector<BVLinkState>{BVLinkStateLive, BVLinkStateLost}));

  // Two threads racing through many changes: the last report always names the state the link holds.
  for (int round = 0; round < 200; ++round) {
    Rig race;
    std::atomic<BVLinkState> last{-1};
    race.link->onState.set([&](BVLinkState state) { last.store(state); });
    std::thread a([&] {
      for (int i = 0; i < 20; ++i) race.link->setState(i % 2 ? BVLinkStateLive : BVLinkStateLost);
    });
    std::thread b([&] {
      for (int i = 0; i < 20; ++i) race.link->setState(i % 2 ? BVLinkStateLost : BVLinkStateConnecting);
    });
    a.join();
    b.join();
    ASSERT_EQ(last.load(), race.link->state()) << "round " << round;
  }
}

TEST(BVGuestLink, DisplayFollowsTheReports) {
  Rig rig("__prog__" + US + "x", "tag\n");
  EXPECT_EQ(rig.link->display(), "_prog__x" + US + "tag" + US);
  rig.link->setCameraFormats("1280x720@30" + US + "evil");
  rig.join();
  rig.link->reportMonitorMicrophone(1, 0);
  rig.link->reportMonitorMicrophone(5, -3);  // same field: not sent again
  rig.link->reportSpeedTestUpload(8'000'000, 0);
  rig.link->reportSpeedTestUpload(9'000'000, 1);  // keeps the maxima only
  const std::string base = "_prog__x" + US + "tag" + US + "1280x720@30evil";
  EXPECT_EQ(rig.displaysSent(), (std::vector<std::string>{base + US + US + "1,0",
                                                          base + US + "8000000,0,0,0" + US + "1,0"}));
}

TEST(BVGuestLink, ProgramKeyFrameRequestsArePacedByTheMonotonicClock) {
  Rig rig;
  rig.join();
  rig.link->requestProgramKeyFrame();
  rig.clock.advanceSeconds(0.3);
  rig.link->requestProgramKeyFrame();
  rig.link->requestProgramKeyFrame();
  EXPECT_EQ(rig.link->keyRevision(), 1);
  // The early requests are not lost: one goes when the interval is over (0.1 s on).
  rig.clock.advanceSeconds(0.1);
  ASSERT_TRUE(janus::testing::waitUntil([&] { return rig.link->keyRevision() == 2; }, 2s));
  EXPECT_EQ(rig.link->display(), "Ada" + US + "t" + US + US + US + US + "2");
  // The display goes out on the link's own sender, after the revision is taken.
  EXPECT_TRUE(janus::testing::waitUntil(
      [&] {
        const auto sent = rig.displaysSent();
        return !sent.empty() && sent.back() == rig.link->display();
      },
      2s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.link->keyRevision(), 2) << "one request for the two early ones";
}

TEST(BVGuestLink, ProgramAndReturnDisplaysAreDispatched) {
  Rig rig;
  rig.join();
  rig.link->sawFeeds({feed("1", "Bob" + US + US), feed("2", "__prog__"), feed("3", "__ret__100" + US + "640,30"),
                      feed("4", "__ret__1001" + US + "0,0,0" + US + US + "1,0,3,0")});
  EXPECT_EQ(rig.take(), (std::vector<std::string>{"orientation:0", "monitor:1,0"}));
  EXPECT_EQ(rig.link->programFeed(), "2");
  EXPECT_EQ(rig.link->returnFeed(), "4");
  EXPECT_EQ(rig.link->subscribedFeeds(), (std::vector<std::string>{"2", "4"}));
  EXPECT_EQ(rig.subscriberAttaches(), 2u);

  struct Change {
    std::string feedId, display;
    std::vector<std::string> calls;
  };
  const Change changes[] = {
      {"2", "__prog__" + US + "1920,30", {"orientation:0", "request:1920,30,0"}},
      {"2", "__prog__" + US + "0,0,0,2", {"orientation:2"}},
      {"2", "__prog__x", {}},  // not a program display
      {"1", "__prog__" + US + "640,30", {}},  // not the subscribed program feed
      {"4", "__ret__1001" + US + "1280,25,720", {"request:1280,25,720"}},
      {"2", "__prog__" + US + "1920,30", {"orientation:0"}},  // a personal request wins
      {"4", "__ret__1001", {"request:1920,30,0"}},  // withdrawn: back to the program's request
      {"4", "__ret__1001" + US + "0,0,0" + US + US + "1,0,4,0", {"monitor:1,0", "request:1920,30,0"}},  // new press
      {"4", "__ret__1001" + US + "0,0,0" + US + US + "1,0,4,0", {"request:1920,30,0"}},  // same wish: no monitor
      {"4", "__ret__1001" + US + "0,0,0" + US + US + "-1,-1,4,7", {"request:1920,30,0"}},  // only a camera key
      {"3", "__ret__1001" + US + "640,30", {}},  // not our return feed
  };
  for (const Change& c : changes) {
    rig.link->feedChanged(c.feedId, c.display);
    EXPECT_EQ(rig.take(), c.calls) << c.feedId << " " << c.display;
  }
}

TEST(BVGuestLink, PersonalWishFollowsTheReturnDisplayWithoutAListener) {
  Rig rig;
  rig.join();
  rig.link->sawFeeds({feed("2", "__prog__"), feed("4", "__ret__1001")});
  rig.link->onHostRequest.clear();
  rig.link->feedChanged("4", "__ret__1001" + US + "640,30");  // nobody listens for requests yet
  rig.link->onHostRequest.set([&](int32_t edge, int32_t fps, int32_t) {
    rig.record("request:" + std::to_string(edge) + "," + std::to_string(fps));
  });
  rig.take();
  rig.link->feedChanged("2", "__prog__" + US + "1920,30");
  EXPECT_EQ(rig.take(), std::vector<std::string>{"orientation:0"});
}

TEST(BVGuestLink, FailedSubscriptionsAreRetriedWhileTheFeedIsListed) {
  for (const auto& [id, display] : {std::pair{"2", "__prog__"}, std::pair{"4", "__ret__1001"}}) {
    SCOPED_TRACE(display);
    Rig rig;
    rig.join();
    rig.link->sawFeeds({feed(id, display)});
    ASSERT_EQ(rig.subscriberAttaches(), 1u);
    rig.failLastAttach();
    ASSERT_TRUE(rig.wire->waitFor("attach", 3)) << "no second try";
    rig.failLastAttach();
    ASSERT_TRUE(rig.wire->waitFor("attach", 4)) << "no third try";
    EXPECT_EQ(rig.link->subscribedFeeds(), std::vector<std::string>{id});
    // Once the feed has left, a failure is not tried again.
    rig.link->feedLeft(id);
    rig.failLastAttach();
    EXPECT_FALSE(rig.wire->waitFor("attach", 5, 300ms));
    EXPECT_TRUE(rig.link->subscribedFeeds().empty());
  }
}

TEST(BVGuestLink, SubscriptionsWhoseConnectionEndsAreRenewedWhileTheFeedIsListed) {
  for (const auto& [id, display, program] : {std::tuple{"2", "__prog__", true}, std::tuple{"4", "__ret__1001", false}}) {
    SCOPED_TRACE(display);
    Rig rig;
    rig.join();
    std::vector<std::string> renewals;
    rig.link->onSubscriptionRenewed.set([&](bool isProgram, int32_t attempt, const std::string& reason) {
      rig.record("renewed:" + std::string(isProgram ? "program" : "return") + "," + std::to_string(attempt) + "," +
                 reason);
    });
    rig.link->sawFeeds({feed(id, display)});
    // The subscription attaches, then the gateway hangs its handle up: the feed is still in the room.
    rig.wire->answer(rig.wire->of("attach").back(), {{"janus", "success"}, {"data", {{"id", 900}}}});
    auto joins = [&] { return rig.wire->of("message", "join").size(); };
    ASSERT_TRUE(janus::testing::waitUntil([&] { return joins() == 2; }, 3s));  // the subscriber's join
    rig.wire->onText(Json{{"janus", "hangup"}, {"sender", 900}, {"reason", "ICE failed"}}.dump());
    const std::string renewed =
        std::string("renewed:") + (program ? "program" : "return") + ",1,connection ended";
    ASSERT_TRUE(rig.waitForCall(renewed));
    ASSERT_TRUE(rig.wire->waitFor("attach", 3)) << "no new subscription";
    EXPECT_EQ(rig.wire->of("detach").size(), 1u) << "the ended subscription is let go";
    EXPECT_EQ(rig.link->subscribedFeeds(), std::vector<std::string>{id});
    if (program) {
      EXPECT_EQ(rig.link->programFeed(), id);
    }
    EXPECT_EQ(rig.link->state(), BVLinkStateConnecting) << "a renewal changes no state";

    // The renewed one ends too, and the feed leaves before its renewal is due: nothing is made.
    rig.wire->answer(rig.wire->of("attach").back(), {{"janus", "success"}, {"data", {{"id", 901}}}});
    ASSERT_TRUE(janus::testing::waitUntil([&] { return joins() == 3; }, 3s));
    rig.wire->onText(Json{{"janus", "hangup"}, {"sender", 901}}.dump());
    rig.link->feedLeft(id);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rig.subscriberAttaches(), 2u);
    EXPECT_TRUE(rig.link->subscribedFeeds().empty());
  }
}

TEST(BVGuestLink, AKickThatFollowsTheHangUpStillWins) {
  const Json kicked = {{"janus", "event"},
                       {"sender", kPublisherHandle},
                       {"plugindata",
                        {{"plugin", "janus.plugin.videoroom"},
                         {"data", {{"videoroom", "event"}, {"leaving", "ok"}, {"reason", "kicked"}}}}}};
  {
    Rig rig;
    rig.join();
    rig.wire->onText(Json{{"janus", "hangup"}, {"sender", kPublisherHandle}, {"reason", "kicked"}}.dump());
    std::this_thread::sleep_for(50ms);
    rig.wire->onText(kicked.dump());
    ASSERT_TRUE(rig.waitForCall("state:3"));
    std::this_thread::sleep_for(500ms);  // past the grace
    EXPECT_EQ(rig.take(), std::vector<std::string>{"state:3"});
  }
  {
    Rig rig;  // a hang-up that nothing explains is a lost link, after the grace
    rig.join();
    rig.wire->onText(Json{{"janus", "hangup"}, {"sender", kPublisherHandle}}.dump());
    EXPECT_EQ(rig.link->state(), BVLinkStateConnecting);
    EXPECT_TRUE(rig.waitForCall("state:2"));
  }
}

TEST(BVGuestLink, ProgramGoneCheck) {
  {
    Rig rig;  // the program leaves and nothing comes back: closed
    rig.join();
    rig.link->sawFeeds({feed("2", "__prog__"), feed("4", "__ret__1001")});
    rig.link->feedLeft("4");  // the return feed leaving changes nothing
    EXPECT_EQ(rig.link->subscribedFeeds(), std::vector<std::string>{"2"});
    rig.link->feedLeft("2");
    EXPECT_TRUE(rig.waitForCall("state:4"));
    EXPECT_TRUE(rig.link->subscribedFeeds().empty());
  }
  {
    Rig rig;  // a new program feed within the delay keeps the room open, even after it leaves again
    rig.join();
    rig.link->sawFeeds({feed("2", "__prog__")});
    rig.link->feedLeft("2");
    rig.link->sawFeeds({feed("5", "__prog__")});
    std::this_thread::sleep_for(100ms);
    rig.link->feedLeft("5");
    std::this_thread::sleep_for(100ms);  // the first check has run by now
    EXPECT_EQ(rig.link->state(), BVLinkStateConnecting);
    EXPECT_TRUE(rig.waitForCall("state:4"));  // the second one closes
  }
  {
    Rig rig;  // stopped during the delay: nothing
    rig.join();
    rig.link->sawFeeds({feed("2", "__prog__")});
    rig.link->feedLeft("2");
    rig.link->stop();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rig.link->state(), BVLinkStateConnecting);
  }
}

TEST(BVGuestLink, StopEndsEverythingOnce) {
  Rig rig;
  rig.join();
  rig.link->sawFeeds({feed("2", "__prog__"), feed("4", "__ret__1001")});
  rig.link->stop();
  EXPECT_TRUE(rig.link->subscribedFeeds().empty());
  EXPECT_EQ(rig.wire->of("message", "leave").size(), 1u);
  EXPECT_EQ(rig.wire->of("destroy").size(), 1u);
  const size_t sent = rig.wire->of("message").size() + rig.wire->of("attach").size();
  rig.link->stop();
  // Events that were on their way when stop ran start nothing.
  rig.link->sawFeeds({feed("7", "__prog__")});
  rig.link->setVideoMuted(true);
  rig.link->requestProgramKeyFrame();
  EXPECT_TRUE(rig.link->subscribedFeeds().empty());
  EXPECT_EQ(rig.wire->of("message").size() + rig.wire->of("attach").size(), sent);
}

TEST(BVGuestLink, StopFromInsideAnEventLeavesNoSubscription) {
  Rig rig;
  rig.join();
  // The owner stops the link while the program display is being read, before its subscription is made.
  rig.link->onHostOrientation.set([&](int32_t) { rig.link->stop(); });
  rig.link->sawFeeds({feed("2", "__prog__")});
  EXPECT_TRUE(rig.link->subscribedFeeds().empty());
  EXPECT_EQ(rig.subscriberAttaches(), 0u);
}

TEST(BVGuestLink, LastReferenceMayDropOnTheLinksOwnQueue) {
  // The owner lets go of the link when it hears "closed", which the program-gone check reports on the
  // link's own queue: the teardown then runs there and must not wait for that thread.
  auto rig = std::make_unique<Rig>();
  rig->join();
  std::weak_ptr<BVGuestLink> weak = rig->link;
  std::promise<void> released;
  auto owner = std::make_shared<std::shared_ptr<BVGuestLink>>(std::move(rig->link));
  (*owner)->onState.set([owner, &released](BVLinkState state) {
    if (state == BVLinkStateClosed) {
      owner->reset();
      released.set_value();
    }
  });
  (*owner)->sawFeeds({feed("2", "__prog__")});
  (*owner)->feedLeft("2");
  ASSERT_EQ(released.get_future().wait_for(3s), std::future_status::ready);
  // The teardown ran to its end there: it closed the gateway session.
  EXPECT_TRUE(rig->wire->waitFor("destroy", 1));
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace brevanta
