// The guest link in a real gateway's room, with the host played by publishers of our own Janus client: a
// program feed "__prog__…" and a return feed "__ret__<guest id>…".
#include "link/bv_guest_link.h"

#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

#include "janus/gateway_test_support.h"
#include "janus/json_text.h"
#include "tests/fixtures/janus_gateway.h"
#include "tests/fixtures/test_media.h"

namespace brevanta {
namespace {

using janus::Json;
using janus::testing::waitUntil;
using namespace std::chrono_literals;

// Runs the guest link against a real Janus gateway and checks what it reports and what the room
// sees of it. The fixture starts a gateway and creates a room for each test, makeLink turns the
// link's callbacks into lines of text in a Calls log, and HostFeed plays the host through a
// publisher with a session of its own. Tests act on one side, then wait for a line on the other or
// poll the link and the gateway's participant list. Events arrive on other threads, so nothing is
// expected at once unless an earlier wait already guarantees it.
const std::string US(1, kDisplaySeparator);

// What a callback reported, readable from the test's thread.
class Calls {
public:
  // Lines are only ever added. A wait searches the whole history, so an event that came before the
  // wait began still counts, but a second identical event cannot be told from the first.
  void record(const std::string& call) {
    // Woken under the lock: a waiter that returns may end the test and take this object with it.
    std::lock_guard lock(m_);
    calls_.push_back(call);
    changed_.notify_all();
  }
  // Compares whole lines, so "state:1" does not match "state:10". False means the line had not
  // come by the timeout.
  bool waitFor(const std::string& call, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, timeout, [&] { return std::find(calls_.begin(), calls_.end(), call) != calls_.end(); });
  }
  // The match runs with m_ held and must not call back into this object, because the mutex is not
  // recursive. When several lines fit, found gets the oldest; on a timeout it is left untouched.
  bool waitForMatch(const std::function<bool(const std::string&)>& match, std::string* found = nullptr,
                    std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const std::string& c : calls_) {
        if (match(c)) {
          if (found) *found = c;
          return true;
        }
      }
      return false;
    });
  }
  bool waitForPrefix(const std::string& prefix, std::string* found, std::chrono::milliseconds timeout = 10s) {
    return waitForMatch([&](const std::string& c) { return c.starts_with(prefix); }, found, timeout);
  }
  // Used in failure messages to show everything heard so far, one call a line in order of arrival.
  std::string dump() {
    std::lock_guard lock(m_);
    std::string out;
    for (const std::string& c : calls_) out += c + "\n";
    return out;
  }

private:
  std::mutex m_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

// One feed of the host: a publisher of its own with a display, both tracks, and what it sees of the room.
class HostFeed {
public:
  HostFeed(const testing::JanusGateway& gateway, const std::string& room) {
    janus::Config config;
    config.ws = gateway.wsUrl();
    config.room = room;
    session = janus::testing::openSession(config, &error);
  }
  ~HostFeed() { leave(); }

  // Blocks until the gateway answers, for at most 10 s. An empty answer is success; otherwise
  // error holds the reason. The event callbacks keep a bare this, so the feed must stay where it
  // is while it publishes.
  bool publish(const std::string& display) {
    if (!session) return false;
    publisher = janus::Publisher::create(session);
    janus::Publisher::Options options;
    options.display = display;
    options.video = true;
    options.audio = true;
    options.codec = janus::VideoCodec::H264;
    janus::Publisher::Events events;
    events.onPublishers = [this](const std::vector<janus::Feed>& feeds) {
      for (const janus::Feed& f : feeds) calls.record("feed:" + f.id + ":" + f.audioCodec + ":" + f.videoCodec);
    };
    events.onDisplay = [this](const std::string& id, const std::string& d) { calls.record("display:" + id + "=" + d); };
    // Shared with the callback, so an answer that comes after the 10 s are over still finds a
    // promise to fill.
    auto started = std::make_shared<std::promise<std::string>>();
    publisher->start(options, events, [started](const std::string& e) { started->set_value(e); });
    auto result = started->get_future();
    error = result.wait_for(10s) == std::future_status::ready ? result.get() : "no answer";
    return error.empty();
  }
  // The publisher is stopped before the session it runs on is closed. Both pointers are then
  // cleared, which makes a second call harmless: a test may leave early and the destructor calls
  // this again. From then on id() is empty.
  void leave() {
    if (publisher) publisher->stop();
    if (session) session->close();
    publisher.reset();
    session.reset();
  }
  std::string id() const { return publisher ? publisher->id() : std::string(); }

  std::string error;
  Calls calls;
  std::shared_ptr<janus::Session> session;
  std::shared_ptr<janus::Publisher> publisher;
};

class GuestLinkGatewayTest : public ::testing::Test {
protected:
  // Both video codecs are allowed because the host feeds send H.264 while the guest may send
  // H.265, depending on the machine's encoder. A failed ASSERT here keeps the test body from
  // running.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(gateway.start(&error)) << error;
    const Json created = gateway.roomRequest({{"request", "create"}, {"room", room}, {"secret", "adminpwd"},
                                              {"videocodec", "h264,h265"}, {"audiocodec", "opus"}});
    ASSERT_EQ(created.value("videoroom", ""), "created") << created.dump() << gateway.log();
  }
  // The link's callbacks write into this fixture, so it is stopped while the fixture is still
  // whole. A test that keeps its link to itself leaves this pointer null.
  void TearDown() override {
    if (link) link->stop();
  }

  // A link made from a room description, as the join answer describes the room.
  std::shared_ptr<BVGuestLink> makeLink(std::chrono::milliseconds programGoneDelay = 20'000ms) {
    const auto description = BVLinkRoom::roomFromJSON(
        {{"janus_ws", gateway.wsUrl()}, {"janus_token", ""}, {"room", room}, {"ice_servers", Json::array()}});
    // EXPECT and not ASSERT, since a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_TRUE(description);
    BVGuestLinkEnvironment environment;
    environment.programGoneDelay = programGoneDelay;
    auto made = BVGuestLink::initWithRoom(description, "Ada", "tag", environment);
    // States are logged as numbers. The tests expect 1 once joined, 2 when the gateway dies, 3
    // after a kick and 4 when the room is destroyed or the program feed stays away.
    made->onState.set([this](BVLinkState state) { calls.record("state:" + std::to_string(state)); });
    made->onHostRequest.set([this](int32_t edge, int32_t fps, int32_t shortEdge) {
      calls.record("request:" + std::to_string(edge) + "," + std::to_string(fps) + "," + std::to_string(shortEdge));
    });
    made->onHostOrientation.set([this](int32_t o) { calls.record("orientation:" + std::to_string(o)); });
    made->onHostMonitor.set([this](int32_t mic, int32_t spk) {
      calls.record("monitor:" + std::to_string(mic) + "," + std::to_string(spk));
    });
    return made;
  }

  void joinLive() {
    link = makeLink();
    // Set before the start, so the formats are known when the link joins.
    link->setCameraFormats("1280x720@30");
    link->start();
    ASSERT_TRUE(calls.waitFor("state:1")) << calls.dump() << gateway.log();
  }

  // Asks the gateway itself and not the link, so it shows who is really in the room. Ids are
  // turned into text to compare with publisherId().
  std::vector<std::string> participantIds() {
    std::vector<std::string> ids;
    const Json list = gateway.roomRequest({{"request", "listparticipants"}, {"room", room}});
    for (const Json& p : list.value("participants", Json::array())) ids.push_back(janus::jsonText(p["id"]));
    return ids;
  }
  bool inRoom(const std::string& id) {
    const auto ids = participantIds();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }

  // Declared first and so destroyed last: the link goes before the log its callbacks write to, and
  // both go before the gateway.
  testing::JanusGateway gateway;
  const std::string room = "guestlink";
  Calls calls;
  std::shared_ptr<BVGuestLink> link;
};

TEST_F(GuestLinkGatewayTest, JoinsFindsTheHostsFeedsAndFollowsTheirDisplays) {
  HostFeed program(gateway, room);
  // The program feed is there before the guest joins, so the guest has to find it among the feeds
  // already present. Its "1280,30" is expected back as "request:1280,30,0", the left-out short
  // edge counting as 0.
  ASSERT_TRUE(program.publish("__prog__" + US + "1280,30")) << program.error;
  joinLive();
  const std::string guestId = link->publisherId();
  ASSERT_FALSE(guestId.empty());

  // Joined with both tracks, under its display.
  std::string seen;
  // The colon after the id keeps guest 12 from matching a line about guest 123.
  ASSERT_TRUE(program.calls.waitForPrefix("feed:" + guestId + ":", &seen)) << program.calls.dump();
  EXPECT_EQ(seen, "feed:" + guestId + ":opus:" + (BVVideoEncoder::hevcEncodingAvailable() ? "h265" : "h264"));
  const Json list = gateway.roomRequest({{"request", "listparticipants"}, {"room", room}});
  for (const Json& p : list.value("participants", Json::array())) {
    if (janus::jsonText(p["id"]) == guestId) {
      EXPECT_EQ(p.value("display", ""), "Ada" + US + "tag" + US + "1280x720@30");
    }
  }

  // The program feed: found, its request passed on, subscribed.
  EXPECT_TRUE(calls.waitFor("request:1280,30,0")) << calls.dump();
  EXPECT_TRUE(waitUntil([&] { return link->programFeed() == program.id(); }, 5s));

  // The return feed, published once the guest's id is known.
  HostFeed ret(gateway, room);
  // The last field's first two numbers are the monitor values: "1,0,1,0" must give "monitor:1,0",
  // and "0,1,2,0" further down "monitor:0,1".
  ASSERT_TRUE(ret.publish("__ret__" + guestId + US + "0,0,0" + US + "0,0,0,0,0,0" + US + "1,0,1,0")) << ret.error;
  EXPECT_TRUE(calls.waitFor("monitor:1,0")) << calls.dump();
  EXPECT_TRUE(waitUntil([&] { return link->returnFeed() == ret.id(); }, 5s));
  // The expected list is in string order, not numeric order: ids "95" and "120" would give "120"
  // first.
  const std::vector<std::string> both{std::min(program.id(), ret.id()), std::max(program.id(), ret.id())};
  EXPECT_TRUE(waitUntil([&] { return link->subscribedFeeds() == both; }, 5s));

  // The subscriptions are real: the host's sound reaches the guest on the wire.
  testing::TestToneEncoder tone(440);
  const uint64_t before = link->subscriptionBytesReceived();
  // Fifty packets 20 ms apart make about a second of sound at real pace. The check below wants
  // more than 2,000 new bytes, or 40 a packet on average.
  for (int i = 0; i < 50; ++i) {
    const std::vector<uint8_t> packet = tone.next();
    ret.publisher->sendAudio(packet.data(), packet.size(), tone.timestamp());
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(waitUntil([&] { return link->subscriptionBytesReceived() > before + 2'000; }, 5s))
      << link->subscriptionBytesReceived() - before;

  // A display change and a wish.
  program.publisher->setDisplay("__prog__" + US + "1920,30,0,2");
  // The fourth number of "1920,30,0,2" is the orientation; the first three are the new request.
  EXPECT_TRUE(calls.waitFor("orientation:2")) << calls.dump();
  EXPECT_TRUE(calls.waitFor("request:1920,30,0")) << calls.dump();
  ret.publisher->setDisplay("__ret__" + guestId + US + "640,15,360" + US + "0,0,0,0,0,0" + US + "0,1,2,0");
  EXPECT_TRUE(calls.waitFor("monitor:0,1")) << calls.dump();
  EXPECT_TRUE(calls.waitFor("request:640,15,360")) << calls.dump();

  // The guest's own display reaches the host.
  link->reportMonitorMicrophone(1, 1);
  // The network field between formats and monitor fills in once the meter has measured.
  const std::string head = "display:" + guestId + "=Ada" + US + "tag" + US + "1280x720@30" + US;
  // Exactly one field may stand between head and "1,1". What follows head is that field, a
  // separator and three characters, so the separator's position plus 4 must equal the length of
  // the rest. An empty network field fits too: 0 + 4 = 4.
  EXPECT_TRUE(program.calls.waitForMatch([&](const std::string& c) {
    return c.starts_with(head) && c.ends_with(US + "1,1") && c.substr(head.size()).find(US) + 4 == c.size() - head.size();
  })) << program.calls.dump();

  // Stop leaves nothing of the guest in the room.
  link->stop();
  EXPECT_TRUE(waitUntil([&] { return !inRoom(guestId); }, 5s));
  EXPECT_TRUE(inRoom(program.id()));
  // A stop by the guest's own side is not reported as an end: the state stays what it was.
  EXPECT_EQ(link->state(), BVLinkStateLive);
}

// The gateway stays up and the room goes on; only this guest is removed, and that has a state of
// its own.
TEST_F(GuestLinkGatewayTest, KickedByTheRoomControl) {
  joinLive();
  const Json kicked =
      gateway.roomRequest({{"request", "kick"}, {"room", room}, {"secret", "adminpwd"}, {"id", link->publisherId()}});
  ASSERT_EQ(kicked.value("videoroom", ""), "success") << kicked.dump();
  EXPECT_TRUE(calls.waitFor("state:3")) << calls.dump();
}

// The connection survives here and only the room goes, so 4 is expected and not the 2 of a dead
// gateway.
TEST_F(GuestLinkGatewayTest, ClosedWhenTheRoomIsDestroyed) {
  joinLive();
  const Json destroyed = gateway.roomRequest({{"request", "destroy"}, {"room", room}, {"secret", "adminpwd"}});
  ASSERT_EQ(destroyed.value("videoroom", ""), "destroyed") << destroyed.dump();
  EXPECT_TRUE(calls.waitFor("state:4")) << calls.dump();
}

TEST_F(GuestLinkGatewayTest, ClosedWhenTheProgramFeedStaysAway) {
  HostFeed program(gateway, room);
  ASSERT_TRUE(program.publish("__prog__")) << program.error;
  link = makeLink(400ms);
  link->start();
  ASSERT_TRUE(calls.waitFor("state:1")) << calls.dump();
  // The link must have found the feed before it leaves, or there would be no loss for the 400 ms
  // delay to act on.
  ASSERT_TRUE(waitUntil([&] { return link->programFeed() == program.id(); }, 5s));
  program.leave();
  EXPECT_TRUE(calls.waitFor("state:4")) << calls.dump();
  // Not polled: the subscriptions must already be gone when state 4 is reported.
  EXPECT_TRUE(link->subscribedFeeds().empty());
}

TEST_F(GuestLinkGatewayTest, LostWhenTheGatewayDies) {
  joinLive();
  gateway.kill();
  EXPECT_TRUE(calls.waitFor("state:2", 15s)) << calls.dump();
}

TEST_F(GuestLinkGatewayTest, LastReferenceDroppedOnTheGatewaysThread) {
  // The owner lets go of the link when it hears "live", which arrives on the gateway connection's thread:
  // the teardown runs there, must not wait for that thread, and still leaves the room.
  auto owned = makeLink();
  std::weak_ptr<BVGuestLink> weak = owned;
  // The callback shares this holder, and the holder has the only strong reference to the link.
  // That lets the callback drop the link, and also ends the cycle of link, callback and holder.
  auto owner = std::make_shared<std::shared_ptr<BVGuestLink>>(std::move(owned));
  auto guestId = std::make_shared<std::promise<std::string>>();
  (*owner)->onState.set([owner, guestId](BVLinkState state) {
    if (state != BVLinkStateLive) return;
    // Read before the reset, after which the link may no longer exist.
    guestId->set_value((*owner)->publisherId());
    owner->reset();
  });
  (*owner)->start();
  // From the start on, the test keeps off the holder, since the gateway's thread may empty it at
  // any moment; it uses only the promise and the weak pointer.
  auto id = guestId->get_future();
  ASSERT_EQ(id.wait_for(10s), std::future_status::ready) << gateway.log();
  const std::string left = id.get();
  EXPECT_TRUE(waitUntil([&] { return weak.expired(); }, 5s));
  EXPECT_TRUE(waitUntil([&] { return !inRoom(left); }, 5s));
}

}  // namespace
}  // namespace brevanta
