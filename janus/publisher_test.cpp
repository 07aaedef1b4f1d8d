/*
 * Plays the gateway against a real Session and Publisher over a fake transport, checking which
 * messages go out and what the owner hears back. Room brings up a connected session; its wire
 * keeps the sent texts, and a reply finds its request through the copied transaction, while a room
 * event is addressed by handle alone. The order of calls matters: start() sends the attach,
 * answerAttach() brings out the join, and answerJoin() settles it. Callbacks are flattened into
 * strings in calls and completions, so a wrong order or a repeat shows in one comparison.
 */
#include "janus/publisher.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "janus/fake_transport.h"
#include "janus/log.h"

namespace brevanta::janus {
namespace {

using testing::FakeTransport;
using testing::Wire;

// The handle id handed out by the attach reply. Later requests must carry it as handle_id, and
// events name it as their sender.
constexpr uint64_t kHandle = 4711;

// A publisher on a connected session whose gateway is played by the test.
class Room {
public:
  // By the time onOpen() returns, the session's opening request must be the last text on the wire,
  // since it is answered right here with session id 77. The publisher is created but not started,
  // so each test chooses when the attach goes out.
  explicit Room(const std::string& pin = "4321") {
    Config config;
    config.ws = "ws://gateway.test";
    config.room = "1234";
    config.pin = pin;
    session = Session::create(std::make_unique<FakeTransport>(wire), config, SessionTiming{&clock, false});
    session->connect([](const std::string&) {});
    wire->onOpen();
    answer(Json::parse(wire->sent.back()), {{"janus", "success"}, {"data", {{"id", 77}}}});
    publisher = Publisher::create(session);
  }

  // The callbacks capture this, so a Room has to stay where it was built: a copy or a move would
  // leave them writing into the old object.
  void start(Publisher::Options options = {}) {
    // An empty display becomes "guest", which the expected join bodies and the display tests rely
    // on.
    if (options.display.empty()) options.display = "guest";
    Publisher::Events events;
    events.onPublishers = [this](const std::vector<Feed>& feeds) {
      std::string call = "publishers:";
      // Each feed ends in a space and a missing field leaves its slashes standing: id 12 with
      // display "host" and no codecs reads "12/host// ".
      for (const Feed& f : feeds) call += f.id + "/" + f.display + "/" + f.audioCodec + "/" + f.videoCodec + " ";
      calls.push_back(call);
    };
    events.onLeaving = [this](const std::string& id) { calls.push_back("leaving:" + id); };
    events.onKicked = [this] { calls.push_back("kicked"); };
    events.onRoomDestroyed = [this] { calls.push_back("destroyed"); };
    events.onDisplay = [this](const std::string& id, const std::string& d) { calls.push_back("display:" + id + "=" + d); };
    events.onConnection = [this](bool up) { calls.push_back(up ? "up" : "down"); };
    // An empty string here means the start succeeded, so success is one empty entry in completions
    // and not an empty list.
    publisher->start(options, events, [this](const std::string& error) { completions.push_back(error); });
  }

  // Requests of one kind ("attach", "detach", ...) or, for "message", of one videoroom request.
  std::vector<Json> sent(const std::string& kind, const std::string& request = "") const {
    std::vector<Json> out;
    for (const std::string& text : wire->sent) {
      Json m = Json::parse(text);
      if (m["janus"] != kind) continue;
      if (!request.empty() && m["body"].value("request", "") != request) continue;
      out.push_back(m);
    }
    return out;
  }

  // The reply takes over the request's transaction, which is how the session pairs the two;
  // without it the waiting request would stay unanswered.
  void answer(const Json& request, Json reply) {
    reply["transaction"] = request["transaction"];
    wire->onText(reply.dump());
  }
  // Answers the newest attach, so one must already have been sent: back() on an empty vector is
  // undefined.
  void answerAttach() {
    answer(sent("attach").back(), {{"janus", "success"}, {"data", {{"id", kHandle}}}});
  }
  // Needs start() and answerAttach() first, because the join goes out only after the attach reply.
  // A refusal travels the same way, with error_code and error inside the data.
  void answerJoin(const Json& data) {
    answer(sent("message", "join").back(), {{"janus", "event"}, {"sender", kHandle},
                                           {"plugindata", {{"plugin", "janus.plugin.videoroom"}, {"data", data}}}});
  }
  // The empty publisher list keeps calls empty, so whatever a test finds there afterwards comes
  // from its own events.
  void joinAs(const Json& id = "me") {
    start();
    answerAttach();
    answerJoin({{"videoroom", "joined"}, {"id", id}, {"publishers", Json::array()}});
  }
  // Carries no transaction: the sender handle alone leads the event to the publisher.
  void roomEvent(const Json& data) {
    wire->onText(Json{{"janus", "event"}, {"sender", kHandle},
                      {"plugindata", {{"plugin", "janus.plugin.videoroom"}, {"data", data}}}}
                     .dump());
  }

  // Declared before the publisher: its callbacks write here until it is gone.
  std::vector<std::string> calls;
  std::vector<std::string> completions;
  // The session is given this clock's address, so the clock is declared before it and destroyed
  // after it.
  FakeClock clock;
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  std::shared_ptr<Session> session;
  std::shared_ptr<Publisher> publisher;
};

// Collects log lines for as long as it lives. The sink captures this, so the object must not be
// copied or moved.
class LogCapture {
public:
  LogCapture() {
    setLog([this](const std::string& line) { lines.push_back(line); });
  }
  // Runs before lines is destroyed, so no later log call can write into a dead vector.
  ~LogCapture() { setLog(nullptr); }
  std::vector<std::string> lines;
};

using Calls = std::vector<std::string>;

// Comparing the whole written body also catches an extra field, such as an empty pin, and a room
// sent as a number instead of text.
TEST(PublisherTest, JoinsAsPublisherWithTheRoomAsTextAndThePinOnlyWhenSet) {
  for (const std::string pin : {"4321", ""}) {
    SCOPED_TRACE("pin " + pin);
    Room room(pin);
    room.start();
    ASSERT_EQ(room.sent("attach").size(), 1u);
    EXPECT_EQ(room.sent("attach")[0]["plugin"], "janus.plugin.videoroom");
    // The join needs the handle id, which only the attach reply brings.
    EXPECT_TRUE(room.sent("message").empty());
    room.answerAttach();

    const auto joins = room.sent("message", "join");
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_EQ(joins[0]["handle_id"], kHandle);
    EXPECT_FALSE(joins[0].contains("jsep"));
    const std::string expected = pin.empty()
        ? R"({"display":"guest","ptype":"publisher","request":"join","room":"1234"})"
        : R"({"display":"guest","pin":"4321","ptype":"publisher","request":"join","room":"1234"})";
    EXPECT_EQ(writeJson(joins[0]["body"]), expected);

    EXPECT_EQ(room.publisher->id(), "");
    // The numeric id in the reply must come out of id() as text.
    room.answerJoin({{"videoroom", "joined"}, {"id", 987654}, {"publishers", Json::array()}});
    EXPECT_EQ(room.publisher->id(), "987654");
    // Neither video nor audio asked for: the join is the whole start.
    EXPECT_EQ(room.completions, Calls{""});
    EXPECT_TRUE(room.calls.empty()) << "an empty publisher list reports nothing";
  }
}

// Both feeds arrive in one callback. The second has a numeric id and no codecs, so it reads
// "12/host// " with the codec places left empty.
TEST(PublisherTest, JoinReplyReportsItsPublishersOnceInOrder) {
  Room room;
  room.start();
  room.answerAttach();
  room.answerJoin({{"videoroom", "joined"},
                   {"id", "me"},
                   {"publishers",
                    {{{"id", "prog"}, {"display", "__prog__"}, {"audio_codec", "opus"}, {"video_codec", "h265"}},
                     {{"id", 12}, {"display", "host"}}}}});
  EXPECT_EQ(room.calls, Calls{"publishers:prog/__prog__/opus/h265 12/host// "});
}

TEST(PublisherTest, RefusedAttachOrJoinEndsTheStartWithTheError) {
  {
    Room room;
    room.start();
    // A refused attach is a gateway error, whose reason is passed on without its code.
    room.answer(room.sent("attach").back(), {{"janus", "error"}, {"error", {{"code", 460}, {"reason", "No such plugin"}}}});
    EXPECT_EQ(room.completions, Calls{"No such plugin"});
    EXPECT_TRUE(room.sent("message").empty());
  }
  {
    Room room;
    room.start();
    room.answerAttach();
    // A refused join is an ordinary event whose plugin data holds the error; the code is added in
    // brackets after the text, here a second pair.
    room.answerJoin({{"videoroom", "event"}, {"error_code", 433}, {"error", "Unauthorized (wrong pin)"}});
    EXPECT_EQ(room.completions, Calls{"Unauthorized (wrong pin) (433)"});
    EXPECT_EQ(room.publisher->id(), "");
  }
  {
    // Not what the gateway sends, but it must not take the process down.
    Room room;
    room.start();
    room.answerAttach();
    // The reply has no plugindata at all. The start must still complete with some error, whose
    // wording is left open.
    room.answer(room.sent("message", "join").back(), {{"janus", "event"}, {"sender", kHandle}});
    ASSERT_EQ(room.completions.size(), 1u);
    EXPECT_NE(room.completions[0], "");
  }
}

TEST(PublisherTest, RoomEventsReachTheOwner) {
  struct Case {
    const char* name;
    Json data;
    Calls expected;
  };
  // The literal "ok" stands for ourselves in two places: as unpublished it is silent, and as
  // leaving together with the reason "kicked" it means we were thrown out. Without that reason it
  // is passed on like an ordinary id.
  const std::vector<Case> cases = {
      {"destroyed wins over everything else",
       {{"videoroom", "destroyed"}, {"publishers", {{{"id", "a"}}}}, {"leaving", "b"}},
       {"destroyed"}},
      {"publishers", {{"videoroom", "event"}, {"publishers", {{{"id", "a"}}, {{"id", "b"}}}}}, {"publishers:a/// b/// "}},
      {"empty publisher list", {{"videoroom", "event"}, {"publishers", Json::array()}}, {}},
      {"kicked ourselves", {{"videoroom", "event"}, {"leaving", "ok"}, {"reason", "kicked"}}, {"kicked"}},
      {"numeric leaving id as text", {{"videoroom", "event"}, {"leaving", 123}}, {"leaving:123"}},
      {"leaving ok without the kicked reason", {{"videoroom", "event"}, {"leaving", "ok"}}, {"leaving:ok"}},
      {"another publisher kicked", {{"videoroom", "event"}, {"kicked", 55}}, {"leaving:55"}},
      {"own unpublish reply", {{"videoroom", "event"}, {"unpublished", "ok"}}, {}},
      {"unpublished feed", {{"videoroom", "event"}, {"unpublished", "f1"}}, {"leaving:f1"}},
      {"display change", {{"videoroom", "event"}, {"id", 7}, {"display", "new name"}}, {"display:7=new name"}},
      {"display that is not text", {{"videoroom", "event"}, {"id", 7}, {"display", 42}}, {}},
      {"display inside a publisher list is no change",
       {{"videoroom", "event"}, {"publishers", {{{"id", "a"}, {"display", "x"}}}}, {"id", "a"}, {"display", "x"}},
       {"publishers:a/x// "}},
      {"several steps of one event, in order",
       {{"videoroom", "event"}, {"publishers", {{{"id", "n"}}}}, {"leaving", "o"}, {"unpublished", "p"}},
       {"publishers:n/// ", "leaving:o", "leaving:p"}},
      {"not an object", Json::array({1, 2}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh room for each case, since the publisher remembers which feeds it has already
    // reported as gone.
    Room room;
    room.joinAs();
    room.roomEvent(c.data);
    EXPECT_EQ(room.calls, c.expected);
  }
}

// Unpublishing, leaving and being kicked all count as the same departure, so three events about f1
// give one "leaving:f1". A publisher list naming f1 again makes its next departure count anew.
TEST(PublisherTest, EachDepartureIsReportedOnceUntilTheFeedPublishesAgain) {
  Room room;
  room.joinAs();
  room.roomEvent({{"videoroom", "event"}, {"unpublished", "f1"}});
  room.roomEvent({{"videoroom", "event"}, {"unpublished", "f1"}});
  room.roomEvent({{"videoroom", "event"}, {"leaving", "f1"}});
  // A kick reaches the others as "kicked" and then as the feed's departure.
  room.roomEvent({{"videoroom", "event"}, {"kicked", "f2"}});
  room.roomEvent({{"videoroom", "event"}, {"unpublished", "f2"}});
  EXPECT_EQ(room.calls, (Calls{"leaving:f1", "leaving:f2"}));

  room.calls.clear();
  room.roomEvent({{"videoroom", "event"}, {"publishers", {{{"id", "f1"}}}}});
  room.roomEvent({{"videoroom", "event"}, {"unpublished", "f1"}});
  EXPECT_EQ(room.calls, (Calls{"publishers:f1/// ", "leaving:f1"}));
}

// Either message reports the connection down by itself, so an owner has to cope with hearing it
// twice in a row.
TEST(PublisherTest, HangupAndDetachReportTheConnectionDown) {
  Room room;
  room.joinAs();
  room.wire->onText(Json{{"janus", "hangup"}, {"sender", kHandle}, {"reason", "DTLS alert"}}.dump());
  room.wire->onText(Json{{"janus", "detached"}, {"sender", kHandle}}.dump());
  EXPECT_EQ(room.calls, (Calls{"down", "down"}));
}

// The join has already gone out with "guest", so a change must wait for the reply, and only the
// last text counts. "b" then "c" sends one configure with "c"; "b" then "guest" sends none,
// because the room already has that text.
TEST(PublisherTest, DisplayChangedDuringTheJoinIsSentOnceAfterIt) {
  struct Case {
    std::vector<std::string> duringJoin;
    std::vector<std::string> configures;
  };
  for (const Case& c : std::vector<Case>{{{"b", "c"}, {"c"}}, {{"b", "guest"}, {}}, {{}, {}}}) {
    Room room;
    room.start();
    room.answerAttach();
    for (const std::string& d : c.duringJoin) room.publisher->setDisplay(d);
    EXPECT_TRUE(room.sent("message", "configure").empty()) << "nothing goes out before the join reply";
    // The reply has no publishers field, which must not stop the waiting display from going out.
    room.answerJoin({{"videoroom", "joined"}, {"id", "me"}});
    std::vector<std::string> configures;
    for (const Json& m : room.sent("message", "configure")) configures.push_back(m["body"]["display"]);
    EXPECT_EQ(configures, c.configures);
  }
  // Before the attach reply the text simply goes out in the join.
  Room room;
  // Here the text changes before the join is built, so the join carries it and no configure may
  // follow.
  room.start();
  room.publisher->setDisplay("early");
  room.answerAttach();
  EXPECT_EQ(room.sent("message", "join").back()["body"]["display"], "early");
  room.answerJoin({{"videoroom", "joined"}, {"id", "me"}});
  EXPECT_TRUE(room.sent("message", "configure").empty());
}

TEST(PublisherTest, DisplayAfterTheJoinIsConfiguredAndARefusalIsLogged) {
  // Declared before the room so that it is destroyed after it and still catches lines logged
  // during teardown.
  LogCapture log;
  Room room;
  room.joinAs();
  room.publisher->setDisplay("renamed");
  const auto configures = room.sent("message", "configure");
  ASSERT_EQ(configures.size(), 1u);
  EXPECT_EQ(writeJson(configures[0]["body"]), R"({"display":"renamed","request":"configure"})");
  // The refusal shows only in the log, in the same form as a refused join: the text, then the code
  // in brackets.
  room.answer(configures[0], {{"janus", "event"},
                              {"sender", kHandle},
                              {"plugindata", {{"data", {{"error_code", 499}, {"error", "nope"}}}}}});
  EXPECT_EQ(log.lines, Calls{"display update refused: nope (499)"});
}

TEST(PublisherTest, StopLeavesAndDetachesOnceAndSilencesTheRoom) {
  Room room;
  room.joinAs();
  room.publisher->stop();
  // The second call must add nothing to the wire, as the counts of one below show.
  room.publisher->stop();
  EXPECT_EQ(room.sent("message", "leave").size(), 1u);
  ASSERT_EQ(room.sent("detach").size(), 1u);
  EXPECT_EQ(writeJson(room.sent("message", "leave")[0]["body"]), R"({"request":"leave"})");
  EXPECT_EQ(room.sent("detach")[0]["handle_id"], kHandle);
  // Leave before detach: the room hears a departure, not a vanished handle.
  EXPECT_EQ(Json::parse(room.wire->sent.back())["janus"], "detach");

  // The session is still connected and these messages still name the old handle, so it is the
  // publisher that has to drop them.
  room.roomEvent({{"videoroom", "event"}, {"leaving", "x"}});
  room.wire->onText(Json{{"janus", "hangup"}, {"sender", kHandle}}.dump());
  room.publisher->setDisplay("after stop");
  EXPECT_TRUE(room.calls.empty());
  EXPECT_TRUE(room.sent("message", "configure").empty());
}

// At the time of stop() no handle id is known, so there is nothing to detach yet. The gateway's
// late reply still creates a handle, which has to be detached as soon as its id arrives.
TEST(PublisherTest, StopBeforeTheAttachReplyDetachesTheLateHandleAndNeverJoins) {
  Room room;
  room.start();
  room.publisher->stop();
  EXPECT_TRUE(room.sent("message").empty());
  EXPECT_TRUE(room.sent("detach").empty());
  room.answerAttach();
  EXPECT_TRUE(room.sent("message").empty()) << "a stopped publisher must not join";
  ASSERT_EQ(room.sent("detach").size(), 1u);
  EXPECT_EQ(room.sent("detach")[0]["handle_id"], kHandle);
  // A stopped start reports neither success nor an error.
  EXPECT_TRUE(room.completions.empty());
}

// With the join unanswered, stop() sends nothing and the reply decides: an accepted join brings a
// leave and then a detach, a refused one only the detach, since the room was never entered.
TEST(PublisherTest, StopDuringTheJoinLeavesOnceTheJoinIsAnswered) {
  for (const bool joined : {true, false}) {
    SCOPED_TRACE(joined ? "join accepted" : "join refused");
    Room room;
    room.start();
    room.answerAttach();
    room.publisher->stop();
    // A leave sent now could reach the room ahead of the join.
    EXPECT_TRUE(room.sent("message", "leave").empty());
    EXPECT_TRUE(room.sent("detach").empty());
    if (joined) {
      // The listed feed would normally be reported, so the empty calls below show that the late
      // reply is silenced.
      room.answerJoin({{"videoroom", "joined"}, {"id", "me"}, {"publishers", {{{"id", "other"}}}}});
    } else {
      room.answerJoin({{"error_code", 426}, {"error", "No such room"}});
    }
    EXPECT_EQ(room.sent("message", "leave").size(), joined ? 1u : 0u);
    EXPECT_EQ(room.sent("detach").size(), 1u);
    EXPECT_EQ(Json::parse(room.wire->sent.back())["janus"], "detach");
    EXPECT_TRUE(room.completions.empty());
    EXPECT_TRUE(room.calls.empty());
    EXPECT_EQ(room.publisher->id(), "");
  }
}

TEST(PublisherTest, APublisherGoneBeforeItsRepliesLeavesNoHandleBehind) {
  {
    Room room;
    room.start();
    // Drops the room's reference while the attach is pending. The reply must still lead to a
    // detach, without a publisher to handle it.
    room.publisher.reset();
    room.answerAttach();
    EXPECT_TRUE(room.sent("message").empty());
    EXPECT_EQ(room.sent("detach").size(), 1u);
  }
  {
    Room room;
    room.start();
    room.answerAttach();
    // The join is already out, so its acceptance puts us in the room and a leave is owed as well
    // as the detach.
    room.publisher.reset();
    room.answerJoin({{"videoroom", "joined"}, {"id", "me"}});
    EXPECT_EQ(room.sent("message", "leave").size(), 1u);
    EXPECT_EQ(room.sent("detach").size(), 1u);
    EXPECT_TRUE(room.completions.empty());
  }
}

}  // namespace
}  // namespace brevanta::janus
