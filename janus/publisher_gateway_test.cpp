// The publisher's signalling against a real gateway in the private network namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "janus/publisher.h"
#include "janus/web_socket_transport.h"
#include "tests/fixtures/child_process.h"
#include "tests/fixtures/janus_gateway.h"

namespace brevanta::janus {
namespace {

using namespace std::chrono_literals;

// One participant of a room and everything its owner hears, readable from the test's thread.
class Participant {
public:
  Participant(const testing::JanusGateway& gateway, const std::string& room, const std::string& pin) {
    Config config;
    config.ws = gateway.wsUrl();
    config.room = room;
    config.pin = pin;
    session = Session::create(std::make_unique<WebSocketTransport>(), config);
    publisher = Publisher::create(session);
  }

  // Stops while the session is still open, so that the leave and the detach have a way out, and
  // closes the session afterwards.
  ~Participant() {
    publisher->stop();
    session->close();
  }

  bool connect() {
    // The error is part of the entry, and has() compares whole entries: success records exactly
    // "connected:", while a failure records more text, so connect() waits out its timeout and
    // returns false.
    session->connect([this](const std::string& error) { record("connected:" + error); });
    return waitFor([&] { return has("connected:"); });
  }

  // Connects and joins as `display`; the start's error text, or what kept it from answering.
  std::string join(const std::string& display) {
    if (!connect()) return "not connected";
    startOnly(display);
    // An empty start error means success, so a missing answer needs a text of its own to be told
    // from it.
    if (!waitFor([&] { return started; })) return "no answer";
    std::lock_guard lock(mutex);
    return startError;
  }

  void startOnly(const std::string& display) {
    Publisher::Options options;
    options.display = display;
    Publisher::Events events;
    events.onPublishers = [this](const std::vector<Feed>& feeds) {
      // One entry per feed, such as "publisher:42=camera" for id 42 with display camera. The tests
      // compare these strings whole.
      for (const Feed& feed : feeds) record("publisher:" + feed.id + "=" + feed.display);
    };
    events.onLeaving = [this](const std::string& id) { record("leaving:" + id); };
    events.onKicked = [this] { record("kicked"); };
    events.onRoomDestroyed = [this] { record("destroyed"); };
    events.onDisplay = [this](const std::string& id, const std::string& d) { record("display:" + id + "=" + d); };
    events.onConnection = [this](bool up) { record(up ? "up" : "down"); };
    // The outcome is kept apart from `calls`, so a snapshot holds the connection result and the
    // events but no entry for the start.
    publisher->start(options, events, [this](const std::string& error) {
      std::lock_guard lock(mutex);
      started = true;
      startError = error;
      changed.notify_all();
    });
  }

  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex);
    // Returns the predicate's last value. A condition that already holds returns at once, so an
    // event that came before the wait is not missed.
    return changed.wait_for(lock, timeout, done);
  }
  bool waitForCall(const std::string& call) {
    return waitFor([&] { return has(call); });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }

  std::shared_ptr<Session> session;
  std::shared_ptr<Publisher> publisher;

private:
  // Wakes the test under the lock: a callback already on its way when the test ends must not touch the
  // participant once the test has seen what it waited for and destroyed it.
  void record(const std::string& call) {
    std::lock_guard lock(mutex);
    calls.push_back(call);
    changed.notify_all();
  }
  // Under the mutex (waitFor's predicates run with it held).
  bool has(const std::string& call) const { return std::find(calls.begin(), calls.end(), call) != calls.end(); }

  // Guards `calls`, `started` and `startError`, which the callbacks write and the test's thread
  // reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
  bool started = false;
  std::string startError;
};

// A publisher on an independent WebRTC stack, so that the room has a feed with real media in it.
class AiortcPublisher {
public:
  // Runs the script and polls its log for up to 30 seconds until it names the feed. On failure
  // `error` holds the reason, with the log when the script ran but never published.
  bool start(const testing::JanusGateway& gateway, const std::string& room, const std::string& display,
             std::string* error) {
    const std::string script = std::string(BREVANTA_SOURCE_DIR) + "/tests/peers/aiortc_publisher.py";
    if (!process_.start({"/usr/bin/python3", script, "--url", gateway.wsUrl(), "--room", room, "--display", display},
                        dir_.path() / "aiortc.log", {}, error)) {
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Also ends when the process exits, so a script that fails early does not cost the whole wait.
    while (std::chrono::steady_clock::now() < deadline && process_.running()) {
      const std::string log = process_.log();
      // The line must be complete before the id is read. A log ending in "published 12" without
      // its newline might still grow into "published 123", so polling goes on.
      if (const size_t at = log.find("published "); at != std::string::npos && log.find('\n', at) != std::string::npos) {
        // Skips the ten characters of "published ", so "published 42" followed by a newline yields
        // the id "42".
        const size_t start = at + std::string("published ").size();
        feedId = log.substr(start, log.find('\n', at) - start);
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    *error = "the aiortc publisher did not publish:\n" + process_.log();
    return false;
  }
  // SIGTERM: it closes its peer connection and its gateway session.
  void stop() { process_.stop(); }

  std::string feedId;

private:
  // Declared before the process, hence destroyed after it: the directory with the log outlives the
  // process object that uses it.
  testing::TempDir dir_{"brevanta-aiortc"};
  testing::ChildProcess process_;
};

class PublisherGatewayTest : public ::testing::Test {
protected:
  // GoogleTest builds a new fixture for each test, so each one has its own gateway and may rename,
  // kick or kill without disturbing the next.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(gateway.start(&error)) << error;
  }

  // A room of the test's own, for what changes or ends a room.
  void createRoom(const std::string& room) {
    // The secret given here is the one that later kick and destroy requests for the room must
    // repeat.
    const Json created = gateway.roomRequest({{"request", "create"}, {"room", room}, {"secret", "adminpwd"},
                                              {"videocodec", "h264,h265"}, {"audiocodec", "opus"}});
    // A failed ASSERT returns from this helper only; the calling test carries on with its next
    // statement.
    ASSERT_EQ(created.value("videoroom", ""), "created") << created.dump() << gateway.log();
  }

  std::vector<std::string> participantIds(const std::string& room) {
    std::vector<std::string> ids;
    const Json list = gateway.roomRequest({{"request", "listparticipants"}, {"room", room}});
    // An answer without a participant list yields no ids rather than an exception.
    for (const Json& p : list.value("participants", Json::array())) ids.push_back(jsonText(p["id"]));
    return ids;
  }

  testing::JanusGateway gateway;
};

TEST_F(PublisherGatewayTest, JoinsWithTheRightPinAndIsRefusedWithAWrongOne) {
  struct Case {
    std::string room;
    std::string pin;
    std::string error;
  };
  // Refusals are compared as whole texts, with the gateway's message first and its error code in
  // the last parentheses.
  const std::vector<Case> cases = {
      {"1234", "4321", ""},
      {"5678", "", ""},
      {"1234", "0000", "Unauthorized (wrong pin) (433)"},
      {"1234", "", "Missing mandatory element (pin) (429)"},
      {"nosuch", "", "No such room (nosuch) (426)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("room " + c.room + " pin " + c.pin);
    // Lives for one round of the loop, so each case leaves the room and closes its session before
    // the next one starts.
    Participant guest(gateway, c.room, c.pin);
    EXPECT_EQ(guest.join("guest"), c.error);
    if (c.error.empty()) {
      EXPECT_FALSE(guest.publisher->id().empty());
      // Each room is joined successfully by one case only, so the guest must be its sole
      // participant.
      EXPECT_EQ(participantIds(c.room), std::vector<std::string>{guest.publisher->id()});
    } else {
      EXPECT_EQ(guest.publisher->id(), "");
    }
  }
}

TEST_F(PublisherGatewayTest, HearsAnotherParticipantChangeItsDisplayAndLeave) {
  Participant host(gateway, "5678", "");
  Participant guest(gateway, "5678", "");
  // Both must be in the room before the rename, since the host learns of it through an event.
  ASSERT_EQ(host.join("host"), "");
  ASSERT_EQ(guest.join("guest"), "");
  const std::string guestId = guest.publisher->id();

  guest.publisher->setDisplay("guest renamed");
  EXPECT_TRUE(host.waitForCall("display:" + guestId + "=guest renamed")) << ::testing::PrintToString(host.snapshot());

  guest.publisher->stop();
  EXPECT_TRUE(host.waitForCall("leaving:" + guestId)) << ::testing::PrintToString(host.snapshot());
  // The guest's session is still open here, so its absence from the list comes from stop() and not
  // from a closed connection.
  EXPECT_EQ(participantIds("5678"), std::vector<std::string>{host.publisher->id()});
}

TEST_F(PublisherGatewayTest, FeedsAreListedAsTheyPublishAndInTheJoinReplyAndLeaveOnce) {
  Participant early(gateway, "5678", "");
  // In the room before the camera publishes, so this participant hears of the feed by event, while
  // `late` below gets it from the join reply.
  ASSERT_EQ(early.join("early"), "");
  AiortcPublisher camera;
  std::string error;
  ASSERT_TRUE(camera.start(gateway, "5678", "camera", &error)) << error;
  const std::string listed = "publisher:" + camera.feedId + "=camera";
  EXPECT_TRUE(early.waitForCall(listed)) << ::testing::PrintToString(early.snapshot());

  Participant late(gateway, "5678", "");
  ASSERT_EQ(late.join("late"), "");
  // No wait is needed: handleJoin reports the listed feeds before it calls the completion that
  // join() waits for. The exact match also shows that `early`, who publishes no media, is not
  // listed as a feed.
  EXPECT_EQ(late.snapshot(), (std::vector<std::string>{"connected:", listed}));

  // The gateway tells of the departure more than once ("unpublished" twice, then "leaving").
  camera.stop();
  const std::string leaving = "leaving:" + camera.feedId;
  EXPECT_TRUE(early.waitForCall(leaving)) << ::testing::PrintToString(early.snapshot());
  EXPECT_TRUE(late.waitForCall(leaving)) << ::testing::PrintToString(late.snapshot());
  // Gives repeated announcements time to arrive; counting right after the first one would prove
  // nothing.
  std::this_thread::sleep_for(500ms);
  for (Participant* p : {&early, &late}) {
    const auto calls = p->snapshot();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), leaving), 1) << ::testing::PrintToString(calls);
  }
}

TEST_F(PublisherGatewayTest, AKickReachesTheKickedAndTheOthersOnce) {
  createRoom("kick-room");
  Participant host(gateway, "kick-room", "");
  Participant guest(gateway, "kick-room", "");
  ASSERT_EQ(host.join("host"), "");
  ASSERT_EQ(guest.join("guest"), "");
  const std::string guestId = guest.publisher->id();

  const Json kicked =
      gateway.roomRequest({{"request", "kick"}, {"room", "kick-room"}, {"secret", "adminpwd"}, {"id", guestId}});
  ASSERT_EQ(kicked.value("videoroom", ""), "success") << kicked.dump();
  // The two sides hear different events: the guest is told of its own removal, the host of a
  // departing feed id.
  EXPECT_TRUE(guest.waitForCall("kicked")) << ::testing::PrintToString(guest.snapshot());
  EXPECT_TRUE(host.waitForCall("leaving:" + guestId)) << ::testing::PrintToString(host.snapshot());
  // Whatever else the gateway says about the departure, the owner hears of it once.
  std::this_thread::sleep_for(500ms);
  const auto calls = host.snapshot();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "leaving:" + guestId), 1) << ::testing::PrintToString(calls);
}

TEST_F(PublisherGatewayTest, ADestroyedRoomIsReported) {
  createRoom("short-room");
  Participant guest(gateway, "short-room", "");
  ASSERT_EQ(guest.join("guest"), "");
  const Json destroyed =
      gateway.roomRequest({{"request", "destroy"}, {"room", "short-room"}, {"secret", "adminpwd"}});
  ASSERT_EQ(destroyed.value("videoroom", ""), "destroyed") << destroyed.dump();
  EXPECT_TRUE(guest.waitForCall("destroyed")) << ::testing::PrintToString(guest.snapshot());
}

TEST_F(PublisherGatewayTest, LosingTheGatewayReportsTheConnectionDown) {
  Participant guest(gateway, "5678", "");
  ASSERT_EQ(guest.join("guest"), "");
  // The guest asked for no media, so there is no peer connection whose state could change; the
  // report has to come by way of the session.
  gateway.kill();
  EXPECT_TRUE(guest.waitForCall("down")) << ::testing::PrintToString(guest.snapshot());
}

TEST_F(PublisherGatewayTest, StoppingWhileTheGatewayIsStillAnsweringLeavesNobodyInTheRoom) {
  Participant witness(gateway, "5678", "");
  ASSERT_EQ(witness.join("witness"), "");
  // The sessions stay open until the end: a handle left joined would stay in the room with them.
  std::vector<std::unique_ptr<Participant>> guests;
  // The delays spread stop() over the stages of a start: attach unanswered, join under way,
  // already joined. Which delay meets which stage depends on the gateway's speed, hence the range
  // from none to 8 ms.
  for (const auto delay : {0us, 200us, 500us, 1000us, 2000us, 4000us, 8000us}) {
    // Held by pointer because a participant has a mutex and callbacks that capture its address, so
    // it must not move when the vector grows.
    guests.push_back(std::make_unique<Participant>(gateway, "5678", ""));
    // Connected first, so that the delay below is measured from the start request and not from the
    // connection set-up.
    ASSERT_TRUE(guests.back()->connect());
    guests.back()->startOnly("guest");
    std::this_thread::sleep_for(delay);
    guests.back()->publisher->stop();
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Leaves and detaches are still being worked off after stop() returns, so the list is polled for
  // up to 5 seconds until one participant is left.
  while (participantIds("5678").size() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  // Compares the id as well as the count: the one who remains must be the witness.
  EXPECT_EQ(participantIds("5678"), std::vector<std::string>{witness.publisher->id()});
}

}  // namespace
}  // namespace brevanta::janus
