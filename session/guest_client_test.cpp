/*
 * Plays whole guest sessions against fakes for the camera, the audio engine, the web service, the
 * speed test and the link, then checks phases, device state, requests and log lines. A Rig wires
 * these fakes to one client; tasks on its queue run when a test calls run or advance, so the test
 * decides in which order answers, leaves and clock steps meet. The client waits for the speed
 * test, the camera, the audio engine and the join answer in that order, and the Rig's steps must
 * follow it. Callbacks copied from a link or camera before it is dropped stand for events still
 * under way. The last test checks the network log file alone.
 */
#include "session/guest_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/pixel_buffer.h"
#include "session/network_log.h"
#include "session/session_fakes.h"
#include "tests/fixtures/child_process.h"

namespace brevanta {
namespace {

using namespace std::chrono_literals;
using testing::FakeAudio;
using testing::FakeCamera;
using testing::FakeJoin;
using testing::FakeLink;
using testing::FakeSpeed;
using ::testing::HasSubstr;
using ::testing::Not;

// An answer that lets the guest in. The query and the token carry texts that are easy to find, so
// a test can check that neither reaches the log; the token's six characters are the tokenlen=6 of
// the entry line.
nlohmann::json roomAnswer() {
  return {{"janus_ws", "wss://gw.example/janus?token=secret"}, {"janus_token", "tok123"}, {"room", "r1"},
          {"tag", "T"}};
}

// The order of the members matters. The queue takes the clock and the settings take the directory,
// so those come first; the client is declared last and therefore let go first, while the queue,
// the settings and the fakes it works with still exist.
struct Rig {
  FakeClock clock;
  MainQueue queue{clock};
  brevanta::testing::TempDir dir{"brevanta-guest-client"};
  Settings settings{dir.path() / "settings.json"};
  std::shared_ptr<FakeCamera> camera = std::make_shared<FakeCamera>();
  std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
  FakeJoin join;
  FakeSpeed speed;
  std::vector<std::shared_ptr<FakeLink>> links;
  std::vector<std::string> logs;
  std::vector<std::string> netLines;
  int attention = 0;
  std::shared_ptr<GuestClient> client;

  // The hooks capture this Rig by address, so it must stay where it was built and not be copied or
  // moved.
  Rig() {
    GuestClientParts parts;
    parts.mainQueue = &queue;
    parts.settings = &settings;
    parts.camera = camera;
    parts.audio = audio;
    // Each link is also kept in links, so links.back() is the newest one and a dropped link can
    // still be reached. The tests of late events rely on that.
    parts.makeLink = [this](std::shared_ptr<BVLinkRoom> room, const std::string& name, const std::string& tag) {
      auto link = std::make_shared<FakeLink>();
      link->room = std::move(room);
      link->name = name;
      link->tag = tag;
      links.push_back(link);
      return link;
    };
    parts.requestJoin = join.requester();
    parts.runSpeedTest = speed.tester();
    parts.log = [this](const std::string& line) { logs.push_back(line); };
    // With this hook set, writeNetworkLine hands its lines over here and does not append to the
    // network log file.
    parts.networkLog = [this](const std::string& line) { netLines.push_back(line); };
    client = GuestClient::create(std::move(parts));
    client->setAttentionHook([this] { ++attention; });
  }

  Phase phase() const { return client->state().phase; }
  void run() { queue.runDue(); }
  // Lists are read on another thread and published through the queue, so the flush has to come
  // before the run.
  void settleDevices() {
    client->flushDeviceListings();
    run();
  }
  // The clock jumps in one step before the queue runs, so a task that fell due halfway reads the
  // time at the end of the jump.
  void advance(std::chrono::nanoseconds d) {
    clock.advance(d);
    run();
  }
  // joinRoom only queues the entry task; the run takes it to its first wait. That is the speed
  // test, or the camera when a recent enough speed reading is reused, and then speedDone must not
  // be called.
  void startJoin() {
    client->joinRoom("ABCDEFGH", "Ann");
    run();
  }
  // These figures reach the link as 8,000,000 and 16,000,000, because speedFigure takes 0.8 of
  // each. A failed ASSERT returns from this helper only, so the calling test goes on after it.
  void speedDone() {
    ASSERT_TRUE(speed.answer(SpeedFigures{10'000'000, 20'000'000}));
    run();
  }
  // A camera that fails does not end the join: the client goes on to the audio engine with sound
  // only. So audioDone follows this call whether ok is true or false.
  void cameraDone(bool ok = true) {
    ASSERT_TRUE(camera->device.finishStart(ok, "camera could not be opened (in use?)"));
    run();
  }
  // Unlike the camera, an audio engine that fails ends the join in noAccess, and this text becomes
  // the detail shown with it.
  void audioDone(bool ok = true) {
    ASSERT_TRUE(audio->device.finishStart(ok, "engine start: refused"));
    run();
  }
  // A join as far as its first request to the web service.
  void toJoinRequest() {
    startJoin();
    speedDone();
    cameraDone();
    audioDone();
  }
  // Uses EXPECT because ASSERT needs a function that returns nothing. It must only be given an
  // answer that leads to a link, since links.back() needs one; the reference stays valid for the
  // Rig's life because links shares ownership.
  FakeLink& enter(nlohmann::json answer = roomAnswer()) {
    EXPECT_TRUE(join.answer(JoinOutcome::success(std::move(answer))));
    run();
    return *links.back();
  }
  // The callback set in enterRoom only posts to the queue, so the phase changes during the run.
  // The ASSERT catches a link that was already stopped, whose state callback has been cleared.
  void linkState(BVLinkState s) {
    auto onState = links.back()->onState;
    ASSERT_TRUE(onState);
    onState(s);
    run();
  }
  // The link's own media connection comes up.
  void mediaUp() {
    auto onConnected = links.back()->onMediaConnected;
    ASSERT_TRUE(onConnected);
    onConnected();
    run();
  }
  // The live state alone sets the phase. mediaUp adds mediaConnected and marks the link as one
  // that carried media, so a loss after this is re-joined at once. No picture has come yet, so
  // hostPictureSeen is still false.
  void toLive() {
    toJoinRequest();
    enter();
    linkState(BVLinkStateLive);
    mediaUp();
  }
  bool logged(const std::string& text) const {
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
};

// The content does not matter: tests only count pictures or compare the newest one with null.
PixelBufferRef picture() { return PixelBuffer::create(PixelFormat::NV12, 16, 16); }

// ---- Refusals, lobby, retries ------------------------------------------------------------------------

TEST(GuestClientTest, RefusalsEndInTheirPhasesAndAfterLiveAsKickedOrClosed) {
  struct Case {
    Phase answered;
    Phase before;  // the session had never been live
    Phase after;   // the session had been live (a re-join after a lost link is refused)
  };
  // Once the guest has been live, denied and banned turn into kicked, and notFound turns into
  // closed. Busy and failed stay as they are in both cases.
  const Case cases[] = {
      {Phase::denied, Phase::denied, Phase::kicked},   {Phase::banned, Phase::banned, Phase::kicked},
      {Phase::notFound, Phase::notFound, Phase::closed}, {Phase::busy, Phase::busy, Phase::busy},
      {Phase::failed, Phase::failed, Phase::failed},
  };
  for (const Case& c : cases) {
    for (bool hadBeenLive : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "phase " << static_cast<int>(c.answered) << " live " << hadBeenLive);
      Rig rig;
      rig.toJoinRequest();
      if (hadBeenLive) {
        rig.enter();
        rig.linkState(BVLinkStateLive);
        // Without the media connection the lost link would count as one that carried nothing, and
        // the re-join would wait for a pause instead of being the second request checked below.
        rig.mediaUp();
        rig.linkState(BVLinkStateLost);
        ASSERT_EQ(rig.phase(), Phase::reconnecting);
        ASSERT_EQ(rig.join.requests.size(), 2u);  // the re-join goes out at once
      }
      ASSERT_TRUE(rig.join.answer(JoinOutcome::ended(c.answered)));
      rig.run();
      const Phase expected = hadBeenLive ? c.after : c.before;
      EXPECT_EQ(rig.phase(), expected);
      EXPECT_FALSE(rig.client->hasLink());
      EXPECT_FALSE(rig.camera->device.running);
      EXPECT_FALSE(rig.audio->device.running);
      // Only kicked and closed ask for attention, and in this table they come up only after the
      // guest was live. A refused first join stays quiet.
      EXPECT_EQ(rig.attention, expected == Phase::kicked || expected == Phase::closed ? 1 : 0);
      // A final phase takes no further request.
      rig.advance(10s);
      EXPECT_EQ(rig.join.requests.size(), hadBeenLive ? 2u : 1u);
    }
  }
}

// Two rounds, each with its own pause: 2.5 s while the host keeps the guest in the lobby, 3 s
// after trouble with the service. The fake keeps answered requests in its list, so the size counts
// every request made so far.
TEST(GuestClientTest, LobbyWaitsAndServerTroubleRetriesUntilLetIn) {
  Rig rig;
  rig.toJoinRequest();
  struct Round {
    bool reconnecting;
    Phase phase;
    std::chrono::milliseconds pause;
  };
  for (const Round& r : {Round{false, Phase::waiting, 2500ms}, Round{true, Phase::reconnecting, 3000ms}}) {
    const size_t before = rig.join.requests.size();
    ASSERT_TRUE(rig.join.answer(JoinOutcome::retry(r.reconnecting)));
    rig.run();
    EXPECT_EQ(rig.phase(), r.phase);
    // Stops 100 ms short and then takes the rest, so the pause is pinned from both sides: nothing
    // at 2.4 s, a request at 2.5 s in the lobby round.
    rig.advance(r.pause - 100ms);
    EXPECT_EQ(rig.join.requests.size(), before) << "asked again too soon";
    rig.advance(100ms);
    ASSERT_EQ(rig.join.requests.size(), before + 1);
  }
  // The first request and one for each of the two rounds. Code and name are checked on the last
  // one, so a retry must carry the same texts as the first try.
  ASSERT_EQ(rig.join.requests.size(), 3u);
  EXPECT_EQ(rig.join.requests.back().code, "ABCDEFGH");
  EXPECT_EQ(rig.join.requests.back().name, "Ann");
  FakeLink& link = rig.enter();
  EXPECT_EQ(rig.phase(), Phase::connecting);
  EXPECT_TRUE(link.started);
  rig.linkState(BVLinkStateLive);
  EXPECT_EQ(rig.phase(), Phase::live);
}

// Why a join did not get in is in both logs, once for each change of what the service answered.
TEST(GuestClientTest, EachChangeOfTheJoinOutcomeIsLoggedWithItsCause) {
  Rig rig;
  rig.toJoinRequest();
  const auto with = [](JoinOutcome o, const char* cause) {
    o.cause = cause;
    return o;
  };
  // Five answers give three lines. The second differs from the first only in its cause and is not
  // logged, so the comparison in noteJoinOutcome does not look at the cause; the fifth repeats the
  // fourth.
  const JoinOutcome answers[] = {
      with(JoinOutcome::retry(true, ServiceTrouble::noAnswer), "Connection refused"),
      with(JoinOutcome::retry(true, ServiceTrouble::noAnswer), "Connection refused again"),
      with(JoinOutcome::retry(true, ServiceTrouble::serverFailed), "HTTP 503"),
      with(JoinOutcome::retry(false), "HTTP 202"),
      with(JoinOutcome::retry(false), "HTTP 202"),
  };
  for (const JoinOutcome& a : answers) {
    ASSERT_TRUE(rig.join.answer(a));
    // Three seconds cover the longer of the two retry pauses, so the next request is waiting
    // whichever kind of answer came before.
    rig.advance(3s);
  }
  ASSERT_TRUE(rig.join.answer(with(JoinOutcome::ended(Phase::notFound), "HTTP 404")));
  rig.run();
  const std::vector<std::string> expected = {
      "join retry: no answer (Connection refused)", "join retry: server failed (HTTP 503)",
      "join waiting (HTTP 202)", "join ended in phase 9 (HTTP 404)"};
  std::vector<std::string> net, system;
  for (const auto& l : rig.netLines)
    if (l.starts_with("join ")) net.push_back(l);
  // The prefix is cut off so that both logs can be compared with the same list. It must match the
  // text noteJoinOutcome puts before the line.
  for (const auto& l : rig.logs)
    if (l.starts_with("Brevanta Guest: join ")) system.push_back(l.substr(std::string("Brevanta Guest: ").size()));
  EXPECT_EQ(net, expected);
  EXPECT_EQ(system, expected);

  // A new session logs its first answer even when the last session ended with the same one.
  rig.startJoin();  // the speed reading is reused
  rig.cameraDone();
  rig.audioDone();
  ASSERT_TRUE(rig.join.answer(with(JoinOutcome::ended(Phase::notFound), "HTTP 404")));
  rig.run();
  // One line from each session. noteJoinOutcome also compares the generation, and the second join
  // has a new one, so the equal outcome is not taken for a repeat.
  EXPECT_EQ(std::count(rig.netLines.begin(), rig.netLines.end(), expected.back()), 2);
}

// The camera is started before the audio engine, so it is already running when the audio fails and
// has to be stopped again. The web service is asked only after both have answered, hence no
// request.
TEST(GuestClientTest, AudioThatCannotStartEndsInNoAccessWithTheCameraStopped) {
  Rig rig;
  rig.startJoin();
  rig.speedDone();
  rig.cameraDone();
  rig.audioDone(false);
  EXPECT_EQ(rig.phase(), Phase::noAccess);
  EXPECT_EQ(rig.client->state().noAccessDetail, "engine start: refused");
  EXPECT_FALSE(rig.camera->device.running);
  EXPECT_TRUE(rig.join.requests.empty());
  EXPECT_TRUE(rig.logged("Brevanta Guest: microphone failed: engine start: refused"));
}

TEST(GuestClientTest, ACameraThatFailsJoinsWithSoundOnlyAndTheRetryBringsItBack) {
  Rig rig;
  rig.startJoin();
  rig.speedDone();
  rig.cameraDone(false);
  EXPECT_TRUE(rig.client->state().cameraMissing);
  EXPECT_FALSE(rig.client->state().camOn);
  rig.audioDone();
  rig.enter();
  // enterRoom sets the video mute from camOn, which the failed camera start has switched off. The
  // link is thus muted from the beginning, before any retry.
  EXPECT_EQ(rig.links.back()->videoMuted, true);
  rig.client->retryCamera();
  rig.cameraDone(true);
  EXPECT_FALSE(rig.client->state().cameraMissing);
  EXPECT_TRUE(rig.client->state().camOn);
  EXPECT_EQ(rig.links.back()->videoMuted, false);
  ASSERT_TRUE(rig.camera->frameCallback());
  // The callback is called by hand as the camera would call it. sendCameraFrame puts the frame in
  // the self view first and then gives it to the current link, so one frame counts once in each.
  rig.camera->frameCallback()(picture(), MediaTime{1, 1000});
  EXPECT_EQ(rig.links.back()->videoFrames, 1);
  EXPECT_EQ(rig.client->selfPreview().counts().enqueued, 1u);

  // Unplugged while live: sound only again, and the retry is offered once more.
  rig.camera->onLost("no camera found");
  EXPECT_TRUE(rig.client->state().cameraMissing);
  EXPECT_FALSE(rig.client->state().camOn);
  EXPECT_EQ(rig.links.back()->videoMuted, true);
  rig.client->retryCamera();
  // One start is waiting for its answer, which shows that the loss left the client ready to try
  // the camera again.
  EXPECT_EQ(rig.camera->device.pending.size(), 1u);
}

// ---- Leaving at every step, and stale tasks -----------------------------------------------------------

TEST(GuestClientTest, LeaveDuringEachStepEndsIdleAndTheLateAnswerChangesNothing) {
  struct Step {
    const char* name;
    std::function<void(Rig&)> reach;   // drives the session to the step's wait
    std::function<void(Rig&)> finish;  // the wait's answer, arriving after the leave
  };
  // The rows follow the order of a join, and each reach stops at one wait. A new wait in the entry
  // needs a row here, or leaving during it is not covered.
  const Step steps[] = {
      {"entry task not begun", [](Rig& r) { r.client->joinRoom("ABCDEFGH", "Ann"); },
       [](Rig& r) {
         r.run();
         // joinRoom had only queued the entry task when the guest left. Had the task gone on when
         // the queue ran, a speed test would be pending here.
         EXPECT_TRUE(r.speed.pending.empty()) << "a left session's entry task ran";
       }},
      {"speed test", [](Rig& r) { r.startJoin(); }, [](Rig& r) { r.speedDone(); }},
      {"camera start", [](Rig& r) { r.startJoin(); r.speedDone(); }, [](Rig& r) { r.cameraDone(); }},
      {"audio start", [](Rig& r) { r.startJoin(); r.speedDone(); r.cameraDone(); }, [](Rig& r) { r.audioDone(); }},
      {"join request", [](Rig& r) { r.toJoinRequest(); },
       [](Rig& r) {
         // The request was cancelled; an answer that slips through anyway is dropped by the generation.
         auto& request = r.join.requests.back();
         EXPECT_TRUE(*request.cancelled);
         if (request.done) request.done(JoinOutcome::success(roomAnswer()));
         r.run();
       }},
      {"lobby pause",
       [](Rig& r) {
         r.toJoinRequest();
         r.join.answer(JoinOutcome::retry(false));
         r.run();
       },
       [](Rig& r) { r.advance(3s); }},
      {"link starting", [](Rig& r) { r.toJoinRequest(); r.enter(); },
       [](Rig& r) {
         // The stopped link's callbacks were cleared; a state already on its way is dropped.
         EXPECT_FALSE(r.links.back()->onState);
       }},
      {"live", [](Rig& r) { r.toLive(); }, [](Rig& r) { r.advance(3s); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Rig rig;
    step.reach(rig);
    const int64_t generation = rig.client->generation();
    rig.client->leaveRoom();
    rig.run();
    EXPECT_EQ(rig.phase(), Phase::idle);
    // A leave raises the generation by one. Tasks queued earlier carry the old number and see by
    // it that their session is over.
    EXPECT_EQ(rig.client->generation(), generation + 1);
    // Counted after the leave has run and before the late answer is given, so any growth below
    // comes from that answer.
    const size_t requests = rig.join.requests.size();
    const size_t links = rig.links.size();
    step.finish(rig);
    // Longer than the 2.5 s lobby pause and the 2.5 s picture watch, so a timer the leave had not
    // made harmless would show itself here.
    rig.advance(5s);
    EXPECT_EQ(rig.phase(), Phase::idle);
    EXPECT_FALSE(rig.client->hasLink());
    EXPECT_FALSE(rig.camera->device.running) << "camera left running";
    EXPECT_FALSE(rig.audio->device.running) << "microphone left running";
    EXPECT_EQ(rig.join.requests.size(), requests) << "a join request after the leave";
    EXPECT_EQ(rig.links.size(), links) << "a link made after the leave";
    // Only the last two steps got as far as a link. For the others there is nothing to stop.
    if (!rig.links.empty()) {
      EXPECT_TRUE(rig.links.back()->stopped);
    }
    EXPECT_FALSE(rig.camera->frameCallback()) << "camera frames still wired";
  }
}

// The generation counts sessions begun and left, so a call that must do nothing leaves it
// unchanged. A code of blanks alone starts no session, and a second join during a session keeps
// the first code.
TEST(GuestClientTest, LeaveInIdleDoesNothingAndJoinInSessionIsIgnored) {
  Rig rig;
  rig.client->leaveRoom();
  EXPECT_EQ(rig.client->generation(), 0);
  rig.client->joinRoom("  ", "Ann");
  EXPECT_EQ(rig.client->generation(), 0);
  EXPECT_EQ(rig.phase(), Phase::idle);
  rig.toJoinRequest();
  rig.client->joinRoom("OTHERCODE", "Bob");
  EXPECT_EQ(rig.client->generation(), 1);
  EXPECT_EQ(rig.client->code(), "ABCDEFGH");
}

// An ended session's entry task that wakes up after a new join must neither go on nor stop what the new
// session started.
TEST(GuestClientTest, AStaleEntryTaskLeavesTheNewSessionAlone) {
  struct Case {
    const char* name;
    bool staleAtCamera;  // the old task is waiting for the camera (else for the audio engine)
    bool answerOk;
  };
  const Case cases[] = {{"camera opens late", true, true},
                        {"camera fails late", true, false},
                        {"audio starts late", false, true},
                        {"audio fails late", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.startJoin();
    rig.speedDone();
    if (!c.staleAtCamera) rig.cameraDone();
    // Session A waits; the guest leaves and joins again (B), whose own camera and audio start and run.
    auto staleDone = std::move(c.staleAtCamera ? rig.camera->device.pending.front() : rig.audio->device.pending.front());
    (c.staleAtCamera ? rig.camera->device.pending : rig.audio->device.pending).pop_front();
    // A's waiting start has been taken out of the fake and lives on in staleDone only. The
    // cameraDone and audioDone below therefore answer B's starts, and A's answer can come after
    // them.
    rig.client->leaveRoom();
    rig.startJoin();  // reuses A's speed reading
    ASSERT_TRUE(rig.speed.pending.empty());
    rig.cameraDone();
    rig.audioDone();
    ASSERT_EQ(rig.join.requests.size(), 1u);
    ASSERT_TRUE(rig.camera->device.running);
    ASSERT_TRUE(rig.audio->device.running);
    // Taken once B's devices run. A stale task that went on after its camera opened would start
    // the audio engine again, and that would show only in these counts, since running stays true
    // either way.
    const int cameraStarts = rig.camera->device.starts;
    const int audioStarts = rig.audio->device.starts;
    staleDone.second(c.answerOk);
    rig.run();
    EXPECT_TRUE(rig.camera->device.running) << "the stale task stopped the new session's camera";
    EXPECT_TRUE(rig.audio->device.running) << "the stale task stopped the new session's microphone";
    EXPECT_EQ(rig.camera->device.starts, cameraStarts);
    EXPECT_EQ(rig.audio->device.starts, audioStarts) << "the stale task started the audio engine";
    EXPECT_EQ(rig.join.requests.size(), 1u) << "the stale task started a join loop";
    // B is still waiting for its join answer, so connecting is its own phase and not one left
    // behind by A.
    EXPECT_EQ(rig.phase(), Phase::connecting);
  }
}

TEST(GuestClientTest, AStaleLinkStateOrPictureChangesNothing) {
  Rig rig;
  rig.toLive();
  // The client clears the state callback of a link it stops, so copies are taken while the link is
  // live. They still hold the old generation and serial.
  auto oldLink = rig.links.back();
  auto oldState = oldLink->onState;
  auto oldPicture = oldLink->onPicture;
  // A picture decoded while the guest leaves: its main-thread step runs after the leave.
  oldPicture(picture(), 0);
  rig.client->leaveRoom();
  rig.run();
  EXPECT_EQ(rig.phase(), Phase::idle) << "a picture in flight brought a left session back to live";
  // The leave has written its own lines by now, so a longer log afterwards can only come from the
  // stale state.
  const size_t logs = rig.logs.size();
  oldState(BVLinkStateLost);
  rig.run();
  EXPECT_EQ(rig.phase(), Phase::idle);
  EXPECT_EQ(rig.logs.size(), logs) << "a stale state wrote a log line";

  // Within one session: a dropped link's late picture or audio does not make the re-join live.
  Rig again;
  again.toLive();
  auto first = again.links.back();
  auto firstPicture = first->onPicture;
  auto firstAudio = first->onReturnAudio;
  auto firstState = first->onState;
  // The link had carried media, so the re-join request goes out with no pause and can be answered
  // on the next line. enterRoom then gives the second link a new serial, which makes the first
  // link's callbacks fail linkIsCurrent even inside one session.
  again.linkState(BVLinkStateLost);
  ASSERT_TRUE(again.join.answer(JoinOutcome::success(roomAnswer())));
  again.run();
  ASSERT_EQ(again.links.size(), 2u);
  EXPECT_EQ(again.phase(), Phase::connecting);
  firstPicture(picture(), 0);
  const float block[4] = {};
  firstAudio(block, 2);
  // If this were taken for the current link's state, the session would end as closed and lose its
  // new link.
  firstState(BVLinkStateClosed);
  again.run();
  EXPECT_EQ(again.phase(), Phase::connecting);
  EXPECT_TRUE(again.client->hasLink());
}

TEST(GuestClientTest, PicturesOnTheirWayWhenTheSessionEndsStayOffTheClearedScreens) {
  for (bool leave : {true, false}) {
    SCOPED_TRACE(leave ? "left" : "kicked");
    Rig rig;
    rig.toLive();
    // Copies stand for a decoder and a camera that are still delivering while they are stopped.
    auto program = rig.links.back()->onPicture;
    auto camera = rig.camera->frameCallback();
    ASSERT_TRUE(camera);
    // No run is needed before the checks: the program callback and the camera callback enqueue on
    // the calling thread, and only the change of the room's state goes through the queue.
    program(picture(), 0);
    camera(picture(), MediaTime{1, 1000});
    ASSERT_NE(rig.client->screen().newest().buffer, nullptr);
    ASSERT_NE(rig.client->selfPreview().newest().buffer, nullptr);
    if (leave) {
      rig.client->leaveRoom();
      rig.run();
    } else {
      rig.linkState(BVLinkStateKicked);
    }
    // These copies hold the epochs read when they were made. Clearing the screens has moved on
    // from those, so the pictures are turned away even though the client still exists.
    program(picture(), 0);
    camera(picture(), MediaTime{2, 1000});
    rig.run();
    EXPECT_EQ(rig.client->screen().newest().buffer, nullptr) << "an ended session's program picture came back";
    EXPECT_EQ(rig.client->selfPreview().newest().buffer, nullptr) << "an ended session's camera frame came back";
    EXPECT_EQ(rig.phase(), leave ? Phase::idle : Phase::kicked);

    // The next session's pictures show.
    rig.startJoin();
    rig.cameraDone();
    rig.audioDone();
    FakeLink& next = rig.enter();
    // This callback was made in the second enterRoom and holds the present epoch. The speed step
    // is left out above because the first session's reading is reused.
    next.onPicture(picture(), 0);
    rig.camera->frameCallback()(picture(), MediaTime{3, 1000});
    EXPECT_NE(rig.client->screen().newest().buffer, nullptr);
    EXPECT_NE(rig.client->selfPreview().newest().buffer, nullptr);
  }
}

// A wish the host sent over a link that has been dropped (by a re-join, or by a leave and a new join)
// must not shape the session that follows.
TEST(GuestClientTest, AStoppedLinksHostWishesChangeNothing) {
  for (bool rejoin : {true, false}) {
    SCOPED_TRACE(rejoin ? "re-join" : "leave and join again");
    Rig rig;
    rig.toLive();
    auto first = rig.links.back();
    if (rejoin) {
      rig.linkState(BVLinkStateLost);
    } else {
      rig.client->leaveRoom();
      rig.startJoin();
      rig.cameraDone();
      rig.audioDone();
    }
    FakeLink& current = rig.enter();
    // Entering sends one monitor report through the control queue. It is flushed before counting,
    // or it could arrive later and pass for an effect of the old link's wish.
    rig.client->flushControlQueue();
    const size_t reports = current.reportCount();
    // The three wishes are stopped in two ways. Monitor and orientation are posted and then
    // checked by generation and serial; the camera request acts on the calling thread and compares
    // its weak link with currentLink.
    first->onHostMonitor(0, 0);
    first->onHostRequest(640, 15, 360);
    first->onHostOrientation(2);
    rig.run();
    rig.client->flushControlQueue();
    EXPECT_TRUE(rig.client->state().micOn);
    EXPECT_TRUE(rig.client->state().speakersOn);
    EXPECT_FALSE(rig.audio->micMuted);
    EXPECT_FALSE(rig.audio->outputMuted);
    EXPECT_EQ(current.audioMuted, false);
    EXPECT_EQ(current.reportCount(), reports);
    EXPECT_TRUE(rig.camera->wishes.empty());
    EXPECT_EQ(rig.camera->orientation, -1);

    // The current link's wishes still count.
    current.onHostRequest(640, 15, 360);
    current.onHostOrientation(2);
    // A figure below zero leaves its switch alone, so this turns the microphone off and does not
    // touch the speakers.
    current.onHostMonitor(0, -1);
    rig.run();
    EXPECT_EQ(rig.camera->wishes.size(), 1u);
    EXPECT_EQ(rig.camera->orientation, 2);
    EXPECT_FALSE(rig.client->state().micOn);
  }
}

TEST(GuestClientTest, ACameraRetryThatFinishesAfterTheSessionEndedChangesNothing) {
  Rig rig;
  rig.startJoin();
  rig.speedDone();
  rig.cameraDone(false);
  rig.audioDone();
  rig.enter();
  rig.linkState(BVLinkStateLive);
  rig.client->retryCamera();
  // The host removes the guest while the camera opens; the camera's answer is handled after the end.
  rig.links.back()->onState(BVLinkStateKicked);
  // The kick is already in the queue and nothing has run yet, so the run handles the kick first
  // and the camera's success second. The retry then finds its session over and must not wire
  // frames or clear cameraMissing.
  ASSERT_TRUE(rig.camera->device.finishStart(true));
  rig.run();
  EXPECT_EQ(rig.phase(), Phase::kicked);
  EXPECT_FALSE(rig.camera->frameCallback()) << "camera frames wired to an ended session";
  EXPECT_TRUE(rig.client->state().cameraMissing);
  EXPECT_FALSE(rig.client->state().camOn);
  EXPECT_TRUE(rig.logged("Brevanta Guest: camera still unavailable: "));
}

// ---- Lost links and the re-join back-off ----------------------------------------------------------------

TEST(GuestClientTest, ALostLinkRejoinsAtOnceThenBacksOffWhileNoLinkCarriesMedia) {
  // Three parts in one session: a first loss with no pause, a growing pause while links carry
  // nothing, and the return to no pause once one does. The camera and the audio engine keep
  // running throughout a reconnect.
  Rig rig;
  rig.toLive();
  EXPECT_TRUE(rig.client->state().mediaConnected);
  rig.linkState(BVLinkStateLost);
  EXPECT_EQ(rig.phase(), Phase::reconnecting);
  EXPECT_FALSE(rig.client->state().hostPictureSeen);
  EXPECT_FALSE(rig.client->state().mediaConnected);
  EXPECT_TRUE(rig.camera->device.running);
  EXPECT_TRUE(rig.audio->device.running);
  ASSERT_EQ(rig.join.requests.size(), 2u);

  // Each new link gets live once signalling is done, but its media connection never comes up before it
  // is lost: the next re-join waits 1, 2, 4, 8, 10, 10 s.
  const std::chrono::seconds pauses[] = {1s, 2s, 4s, 8s, 10s, 10s};
  for (auto pause : pauses) {
    SCOPED_TRACE(pause.count());
    rig.enter();
    rig.linkState(BVLinkStateLive);
    EXPECT_EQ(rig.phase(), Phase::live);
    // The live state speaks of signalling only. mediaConnected is set by noteMediaFlowing, which
    // needs the media connection, a picture or return audio, and that difference is what makes the
    // pause grow.
    EXPECT_FALSE(rig.client->state().mediaConnected);
    rig.linkState(BVLinkStateLost);
    // Taken after the loss, so the check that nothing was added covers the time from the loss up
    // to 50 ms before the pause ends. With the 4 s pause that is 3.95 s, and the request follows
    // at 4 s.
    const size_t before = rig.join.requests.size();
    rig.advance(pause - 50ms);
    EXPECT_EQ(rig.join.requests.size(), before) << "re-joined too soon";
    rig.advance(50ms);
    EXPECT_EQ(rig.join.requests.size(), before + 1);
  }
  // A link whose media connection came up, or whose host media arrived, resets the pause.
  for (bool byPicture : {false, true}) {
    SCOPED_TRACE(byPicture ? "picture" : "connection");
    rig.enter();
    rig.linkState(BVLinkStateLive);
    if (byPicture) {
      rig.links.back()->onPicture(picture(), 0);
      rig.run();
    } else {
      rig.mediaUp();
    }
    EXPECT_TRUE(rig.client->state().mediaConnected);
    // Taken before the loss this time. One more request with no step of the clock shows that the
    // pause is gone, although it had grown to 10 s.
    const size_t before = rig.join.requests.size();
    rig.linkState(BVLinkStateLost);
    EXPECT_EQ(rig.join.requests.size(), before + 1) << "a link that carried media is re-joined at once";
  }
}

// A gateway being restarted refuses the link's connection: such losses are tried again every second for a
// minute, and only then less and less often.
TEST(GuestClientTest, AGatewayThatCannotBeReachedIsTriedEverySecondThenLessOften) {
  Rig rig;
  rig.toLive();
  rig.linkState(BVLinkStateLost);
  ASSERT_EQ(rig.join.requests.size(), 2u) << "a link that carried media is re-joined at once";
  const auto lose = [&](std::chrono::milliseconds pause) {
    // Marks the link as one whose connection was never made. That puts the loss in the
    // every-second group and not in the doubling one.
    rig.enter().reached = false;
    rig.linkState(BVLinkStateLost);
    EXPECT_EQ(rig.phase(), Phase::reconnecting);
    const size_t before = rig.join.requests.size();
    rig.advance(pause - 50ms);
    EXPECT_EQ(rig.join.requests.size(), before) << "re-joined too soon";
    rig.advance(50ms);
    EXPECT_EQ(rig.join.requests.size(), before + 1) << "re-joined late";
  };
  // Sixty losses one second apart fill the minute. Each round answers the request that the round
  // before brought out, so the rounds cannot be reordered or skipped.
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    lose(1000ms);
  }
  // After the minute the ordinary back-off begins from its start: 1 s again, then 2 s and 4 s.
  for (auto pause : {1000ms, 2000ms, 4000ms}) {
    SCOPED_TRACE(pause.count());
    lose(pause);
  }
}

TEST(GuestClientTest, KickedAndClosedEndTheSessionAndAskForAttention) {
  for (BVLinkState s : {BVLinkStateKicked, BVLinkStateClosed}) {
    Rig rig;
    rig.toLive();
    rig.linkState(s);
    EXPECT_EQ(rig.phase(), s == BVLinkStateKicked ? Phase::kicked : Phase::closed);
    EXPECT_EQ(rig.attention, 1);
    EXPECT_TRUE(rig.links.back()->stopped);
    EXPECT_FALSE(rig.camera->device.running);
    EXPECT_FALSE(rig.audio->device.running);
    // A new join may start from a final phase.
    rig.startJoin();
    EXPECT_EQ(rig.phase(), Phase::connecting);
  }
}

// The link may stay up while the program stops (a stalled gateway, media cut off): a still picture must not
// pass for the show, so the room waits for the host's picture again until the next one comes.
TEST(GuestClientTest, AProgramThatBringsNoPictureFor2500MsIsWaitedForAgain) {
  Rig rig;
  rig.toLive();
  FakeLink& link = *rig.links.back();
  // The run is needed because hostPictureSeen is set in mediaArrived, which the picture callback
  // only posts.
  const auto show = [&] {
    link.onPicture(picture(), 0);
    rig.run();
  };
  const auto seen = [&] { return rig.client->state().hostPictureSeen; };
  show();
  // The watch started at 0 falls due at 2.5 s. The jump to 4.8 s runs it, finds the picture of 2.4
  // s to be 2.4 s old and sets the next look 0.1 s ahead. So pictures 2.4 s apart keep the room
  // shown without a timer for each.
  for (int i = 0; i < 4; ++i) {
    rig.advance(2400ms);
    EXPECT_TRUE(seen()) << "pictures 2.4 s apart";
    show();
  }
  // At an age of 2.499 s the check sets itself again for the last millisecond. At exactly 2.5 s
  // the age is no longer below the limit and the picture counts as gone.
  rig.advance(2499ms);
  EXPECT_TRUE(seen());
  rig.advance(1ms);
  EXPECT_FALSE(seen());
  EXPECT_EQ(rig.phase(), Phase::live);
  EXPECT_TRUE(rig.client->state().mediaConnected);
  show();
  EXPECT_TRUE(seen()) << "the next picture is the show again";
  // The check that cleared the flag also set pictureCheck_ to 0, so the picture shown above
  // started a new watch.
  rig.advance(2500ms);
  EXPECT_FALSE(seen()) << "a second stall is seen too";

  // A re-join starts a watch of its own: the lost link's leaves nothing behind.
  show();
  rig.linkState(BVLinkStateLost);
  FakeLink& next = rig.enter();
  rig.linkState(BVLinkStateLive);
  // The lost link's watch would fall due at 2.5 s. The new picture comes at 2 s, so at 3 s it is 1
  // s old and must still count; at 4.5 s it is 2.5 s old and its own watch ends it.
  rig.advance(2000ms);
  next.onPicture(picture(), 0);
  rig.run();
  rig.advance(1000ms);
  EXPECT_TRUE(seen()) << "the lost link's watch judged the new link's picture";
  rig.advance(1500ms);
  EXPECT_FALSE(seen());
}

// ---- Entering a room ----------------------------------------------------------------------------------

TEST(GuestClientTest, EnteringARoomConfiguresTheLinkInOrderWithCleanTexts) {
  Rig rig;
  // The literals are split after \xa8 because b is a hex digit and would be read as part of the
  // escape. The name holds an escape character, a tab and a line separator inside, and blanks at
  // its ends.
  rig.client->joinRoom("https://studio.example/join/ABCDEFGH?x=1", "  Ann\x1b[2J\tBo\xe2\x80\xa8" "b\t ");
  rig.run();
  rig.speedDone();
  rig.cameraDone();
  rig.audioDone();
  EXPECT_EQ(rig.join.requests.back().code, "ABCDEFGH");
  auto answer = roomAnswer();
  answer["tag"] = "VIP\x1f" "2";
  FakeLink& link = rig.enter(answer);
  // The display protocol's own rule, before anything reaches the link.
  EXPECT_EQ(link.name, "Ann[2JBob");
  EXPECT_EQ(link.tag, "VIP2");
  EXPECT_EQ(link.room->room(), "r1");
  EXPECT_EQ(link.maxBitrate, 20'000'000);
  EXPECT_EQ(link.fps, 30);
  EXPECT_EQ(link.formats, "1920x1080@30");
  EXPECT_EQ(link.audioMuted, false);
  EXPECT_EQ(link.videoMuted, false);
  EXPECT_TRUE(link.started);
  ASSERT_TRUE(link.speed);
  EXPECT_EQ(link.speed->first, 8'000'000);
  EXPECT_EQ(link.speed->second, 16'000'000);
  // The second monitor report travels through the control queue. Without the flush the list of
  // calls could be read before it arrived.
  rig.client->flushControlQueue();
  // Everything the link needs is set before it starts, so that none of its first reports is missed; the
  // speed figures and the monitor follow the start, the monitor once directly and once through the
  // control queue.
  EXPECT_THAT(link.callsMade(),
              ::testing::ElementsAre("setAudioMuted", "setVideoMuted", "setMaxVideoBitrate", "setVideoFPS",
                                     "setCameraFormats", "setOnHostRequest", "setOnHostOrientation", "setOnState",
                                     "setOnProgramPicture", "setOnNetwork", "setOnReturnAudio", "start",
                                     "reportSpeedTestUpload", "setOnHostMonitor", "reportMonitorMicrophone",
                                     "reportMonitorMicrophone"));
  // The speed test and the devices log before the room is entered, so the comparison starts at the
  // entry line. If that line were absent the list would be empty and the match would fail.
  const auto entry = std::find_if(rig.logs.begin(), rig.logs.end(),
                                  [](const std::string& l) { return l.find("entry room=") != std::string::npos; });
  // The gateway address is logged without its query, and the token never.
  EXPECT_THAT(std::vector<std::string>(entry, rig.logs.end()),
              ::testing::ElementsAre("Brevanta Guest: entry room=r1 ws=wss://gw.example/janus tokenlen=6",
                                     "Brevanta Guest: link created", "Brevanta Guest: link reset",
                                     "Brevanta Guest: link muted", "Brevanta Guest: link monitor skipped before start",
                                     "Brevanta Guest: camera formats", "Brevanta Guest: camera formats set",
                                     "Brevanta Guest: format list closure", "Brevanta Guest: host request closure",
                                     "Brevanta Guest: orientation closure", "Brevanta Guest: state closure",
                                     "Brevanta Guest: picture closure", "Brevanta Guest: network closure",
                                     "Brevanta Guest: return audio closure", "Brevanta Guest: link configured",
                                     "Brevanta Guest: link start requested", "Brevanta Guest: speed settings sent",
                                     "Brevanta Guest: link monitor sent"));
  for (const auto& line : rig.logs) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("secret")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("tok123")));
  }
  // The saved name loses only the blanks at its ends. The control characters are taken out on the
  // way to the link, not in the settings, so the guest finds the name as typed.
  EXPECT_EQ(rig.settings.string(kGuestNameKey), "Ann\x1b[2J\tBo\xe2\x80\xa8" "b");
}

// The answer has an address and a room but no janus_token, so roomFromJSON gives nothing.
// enterRoom then ends the session before it writes the entry line or makes a link, and the devices
// started for the join are stopped.
TEST(GuestClientTest, AnUnusableRoomEndsFailedWithoutALinkOrEntryLines) {
  Rig rig;
  rig.toJoinRequest();
  ASSERT_TRUE(rig.join.answer(JoinOutcome::success({{"janus_ws", "wss://gw"}, {"room", "r1"}})));
  rig.run();
  EXPECT_EQ(rig.phase(), Phase::failed);
  EXPECT_TRUE(rig.links.empty());
  EXPECT_FALSE(rig.logged("entry room="));
  EXPECT_FALSE(rig.camera->device.running);
}

TEST(GuestClientTest, SpeedFiguresAreClampedAndOnlySentWithAReading) {
  Rig rig;
  rig.startJoin();
  // 0.8 of 3,000,000,000 is 2,400,000,000, more than an int32_t holds, so the upload is sent as
  // 2,147,483,647. The download of 10,000,000 fits and becomes 8,000,000.
  ASSERT_TRUE(rig.speed.answer(SpeedFigures{3'000'000'000.0, 10'000'000}));
  rig.run();
  rig.cameraDone();
  rig.audioDone();
  FakeLink& link = rig.enter();
  ASSERT_TRUE(link.speed);
  EXPECT_EQ(link.speed->first, 2'147'483'647);
  EXPECT_EQ(link.speed->second, 8'000'000);

  Rig none;
  none.startJoin();
  // A speed test without a result does not stop the join. There is no reading, so enterRoom leaves
  // out both the report and its log line.
  ASSERT_TRUE(none.speed.answer(std::nullopt));
  none.run();
  none.cameraDone();
  none.audioDone();
  EXPECT_FALSE(none.enter().speed);
  EXPECT_FALSE(none.logged("speed settings sent"));
}

// At 599 s the reading is still used, and at 600 s a new test starts. Using the reading at 599 s
// does not renew it, or the second join would have found it one second old.
TEST(GuestClientTest, ASpeedReadingIsReusedForTenMinutes) {
  Rig rig;
  rig.toLive();
  rig.client->leaveRoom();
  rig.advance(599s);
  rig.startJoin();
  EXPECT_TRUE(rig.speed.pending.empty());
  EXPECT_TRUE(rig.logged("using speed test from Settings: 10.00 Mbps up, 20.00 Mbps down"));
  rig.client->leaveRoom();
  rig.advance(1s);
  rig.startJoin();
  EXPECT_EQ(rig.speed.pending.size(), 1u);
}

// ---- Switches and the host's wishes ---------------------------------------------------------------------

TEST(GuestClientTest, HostMonitorWishesSetTheSwitchesAndReport) {
  struct Case {
    int32_t mic, speakers;
    bool micOn, speakersOn;
    size_t reports;
  };
  // The last figure counts reports. A wish that changes a switch gives two, one from the switch
  // and one from the reportMonitor that closes the handler; a wish that changes nothing gives the
  // closing one alone.
  const Case cases[] = {{-1, 0, true, false, 2}, {-1, -1, true, true, 1}, {0, -1, false, true, 2}, {1, 1, true, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.mic << "," << c.speakers);
    Rig rig;
    rig.toLive();
    FakeLink& link = *rig.links.back();
    rig.client->flushControlQueue();
    const size_t before = link.reportCount();
    link.onHostMonitor(c.mic, c.speakers);
    rig.run();
    rig.client->flushControlQueue();
    EXPECT_EQ(rig.client->state().micOn, c.micOn);
    EXPECT_EQ(rig.client->state().speakersOn, c.speakersOn);
    EXPECT_EQ(rig.audio->micMuted, !c.micOn);
    EXPECT_EQ(rig.audio->outputMuted, !c.speakersOn);
    EXPECT_EQ(link.audioMuted, !c.micOn);
    EXPECT_EQ(link.reportCount() - before, c.reports);
    std::lock_guard lock(link.m);
    EXPECT_EQ(link.monitorReports.back(), std::make_pair(c.micOn ? 1 : 0, c.speakersOn ? 1 : 0));
  }
}

// Follows each kind of media and each wish through the callbacks wired in enterRoom. Pictures,
// return audio and camera requests act on the calling thread; the phase and the orientation need a
// run.
TEST(GuestClientTest, MediaGoesToWhicheverLinkIsCurrent) {
  Rig rig;
  rig.toJoinRequest();
  // Before a link: frames and microphone blocks are dropped, the self view still shows the camera.
  auto frame = rig.camera->frameCallback();
  ASSERT_TRUE(frame);
  frame(picture(), MediaTime{1, 1000});
  const float block[960] = {};
  rig.audio->onMic(block, 480);
  EXPECT_EQ(rig.client->selfPreview().counts().enqueued, 1u);
  FakeLink& link = rig.enter();
  // The same callback as before the link existed. sendCameraFrame looks up the current link for
  // each frame, so a new link gets frames without the camera being wired again.
  frame(picture(), MediaTime{2, 1000});
  rig.audio->onMic(block, 480);
  EXPECT_EQ(link.videoFrames, 1);
  EXPECT_EQ(link.audioBlocks, 1);
  // The first program picture makes the session live, once.
  link.onPicture(picture(), 0);
  link.onPicture(picture(), 0);
  rig.run();
  EXPECT_EQ(rig.phase(), Phase::live);
  EXPECT_TRUE(rig.client->state().hostPictureSeen);
  // Two pictures queue two calls of mediaArrived. The first changes the phase and logs; the second
  // finds the phase live already.
  EXPECT_EQ(std::count(rig.logs.begin(), rig.logs.end(), "Brevanta Guest: media live"), 1);
  EXPECT_EQ(link.programFramesNoted, 2);
  EXPECT_EQ(rig.client->screen().counts().enqueued, 2u);
  link.onReturnAudio(block, 480);
  EXPECT_EQ(rig.audio->returnFrames, 480);
  link.onHostRequest(1280, 30, 720);
  EXPECT_EQ(rig.camera->wishes.back(), std::make_tuple(1280, 30, 720));
  link.onHostOrientation(2);
  rig.run();
  EXPECT_EQ(rig.camera->orientation, 2);
}

// ---- Statistics ------------------------------------------------------------------------------------

TEST(GuestClientTest, StatisticsLinesCountPicturesGapsAndFigures) {
  Rig rig;
  rig.toLive();
  rig.netLines.clear();  // the join's answer, logged on the way in
  FakeLink& link = *rig.links.back();
  // 60 pictures in 2.0 s, one of them after a 150 ms gap.
  for (int i = 0; i < 60; ++i) {
    // Only the clock moves, with no run, because pictures are counted on the calling thread. The
    // first picture gives no gap, since entering the room cleared the last picture's time.
    rig.clock.advance(i == 30 ? 150ms : 30ms);
    link.onPicture(picture(), 0);
  }
  // The loop took 59 times 30 ms plus 150 ms, that is 1920 ms. The missing 80 ms make the period
  // 2.0 s, so 60 pictures give exactly 30.0 fps.
  rig.clock.advance(2000ms - (59 * 30ms + 150ms));
  link.onNetwork(2'500'000, 4'000'000);
  ASSERT_EQ(rig.netLines.size(), 1u);
  EXPECT_EQ(rig.netLines[0], "video 30.0 fps, 1 gap>100ms, worst 150 ms | up 2.50 Mbps | down 4.00 Mbps");
  // 1.7 s is short of the 1.8 s period, so the figures are stored and no line is written. The next
  // 100 ms reach the limit exactly, which is enough.
  rig.clock.advance(1700ms);
  link.onNetwork(1, 1);
  EXPECT_EQ(rig.netLines.size(), 1u);
  rig.clock.advance(100ms);
  link.onNetwork(1, 1);
  ASSERT_EQ(rig.netLines.size(), 2u);
  EXPECT_THAT(rig.netLines[1], HasSubstr("video 0.0 fps, 0 gap>100ms, worst 0 ms"));

  // A subscription the link made again is a line of its own, and the period's line counts it.
  link.onSubscriptionRenewed(true, 2, "connection ended");
  ASSERT_EQ(rig.netLines.size(), 3u);
  EXPECT_EQ(rig.netLines[2], "program subscription renewed (attempt 2): connection ended");
  rig.clock.advance(1800ms);
  link.onNetwork(1, 1);
  ASSERT_EQ(rig.netLines.size(), 4u);
  EXPECT_THAT(rig.netLines[3], HasSubstr("| 1 subscription renewal(s)"));
  // The line before took the renewal count and set it back to 0, so a period without a renewal
  // does not mention one.
  rig.clock.advance(1800ms);
  link.onNetwork(1, 1);
  EXPECT_THAT(rig.netLines.back(), Not(HasSubstr("renewal")));
}

// Trimming takes spaces and tabs but leaves a newline. The limit is 40 characters, not bytes: each
// accented e is three bytes, so 41 of them are cut to 120 bytes with no accent parted from its
// letter. Numbers outside the int32_t range stop at its ends.
TEST(GuestClientTest, NamesAreTrimmedCutAndDefaulted) {
  EXPECT_EQ(guestNameFrom(" \t ", "Guest"), "Guest");
  EXPECT_EQ(guestNameFrom(std::string(50, 'a'), "Guest"), std::string(40, 'a'));
  EXPECT_EQ(guestNameFrom("Ann\n", "Guest"), "Ann\n");
  // Combining marks and joined emoji stay with their character.
  std::string accented;
  for (int i = 0; i < 41; ++i) accented += "e\xcc\x81";
  EXPECT_EQ(guestNameFrom(accented, "G"), accented.substr(0, 40 * 3));
  EXPECT_EQ(addressWithoutQuery("wss://h:1/janus?token=x#f"), "wss://h:1/janus");
  EXPECT_EQ(clampToInt32(1e12), INT32_MAX);
  EXPECT_EQ(clampToInt32(-1e12), INT32_MIN);
}

TEST(GuestClientTest, RefreshMicsNotifiesOnlyOnChange) {
  Rig rig;
  // The listing begun when the client was made must be over before the observer is added, or its
  // own notice would be counted.
  rig.settleDevices();
  int notes = 0;
  rig.client->addObserver([&] { ++notes; });
  rig.client->refreshMics();
  rig.settleDevices();
  EXPECT_EQ(notes, 0);
  rig.audio->mics.push_back({"usb", "USB"});
  rig.client->refreshMics();
  rig.settleDevices();
  EXPECT_EQ(notes, 1);
  EXPECT_EQ(rig.client->state().mics.size(), 2u);
}

// A sound server that does not answer (stopped, reconnecting) must not hold the window: the list is read
// on another thread, and the last list stays published until the new one is there.
TEST(GuestClientTest, DeviceListsAreReadOffTheMainThreadAndTheLastOneStaysMeanwhile) {
  Rig rig;
  rig.settleDevices();
  EXPECT_EQ(rig.client->cameras(), (std::vector<CameraInfo>{{"cam", "Camera"}}));
  const auto mainThread = std::this_thread::get_id();
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  std::atomic<bool> listedOnMain{false};
  // The wait ends after 2 s at the latest. A listing made on the main thread would therefore not
  // hang the test, since the answer comes later from that same thread, but it would break the 500
  // ms limit below.
  rig.audio->whileListing = [&] {
    listedOnMain = std::this_thread::get_id() == mainThread;
    answered.wait_for(std::chrono::seconds(2));
  };
  rig.audio->mics.push_back({"usb", "USB"});
  const auto before = std::chrono::steady_clock::now();
  rig.client->refreshMics();
  rig.client->refreshMics();  // one listing at a time
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  rig.run();
  EXPECT_EQ(rig.client->state().mics.size(), 1u);  // the last list, at once
  answer.set_value();
  rig.settleDevices();
  EXPECT_FALSE(listedOnMain);
  EXPECT_EQ(rig.client->state().mics.size(), 2u);

  int done = 0;
  rig.client->refreshCameras([&] { ++done; });
  // The second call comes while the first listing may still be running. Its callback must be
  // called all the same, so two are expected however many listings were made.
  rig.client->refreshCameras([&] { ++done; });
  EXPECT_EQ(done, 0);
  rig.settleDevices();
  EXPECT_EQ(done, 2);
}

// Works with no session at all. A failed test sets speedTestError and leaves the last good reading
// in place, so a later join still has figures to send.
TEST(GuestClientTest, ManualSpeedTestKeepsTheOldReadingOnFailure) {
  Rig rig;
  rig.client->runManualSpeedTest();
  EXPECT_TRUE(rig.client->state().speedTestRunning);
  ASSERT_TRUE(rig.speed.answer(SpeedFigures{1e6, 2e6}));
  EXPECT_FALSE(rig.client->state().speedTestRunning);
  ASSERT_TRUE(rig.client->state().speedTestReading);
  const auto reading = *rig.client->state().speedTestReading;
  rig.client->runManualSpeedTest();
  ASSERT_TRUE(rig.speed.answer(std::nullopt));
  EXPECT_EQ(rig.client->state().speedTestReading, reading);
  EXPECT_TRUE(rig.client->state().speedTestError);
}

// ---- The network log file ----------------------------------------------------------------------------

TEST(NetworkLogTest, StaysBoundedAndAppendsWholeLines) {
  brevanta::testing::TempDir dir{"brevanta-netlog"};
  const char* old = std::getenv("XDG_CACHE_HOME");
  // The value is copied because setenv may make the pointer from getenv invalid. Afterwards old
  // serves only to tell a variable that was unset from one that was set but empty.
  const std::string saved = old ? old : "";
  setenv("XDG_CACHE_HOME", dir.path().c_str(), 1);
  appendNetworkLog("first");
  const auto file = dir.path() / "brevanta-guest" / "network.log";
  ASSERT_TRUE(std::filesystem::exists(file));
  {
    std::ofstream grow(file, std::ios::app);
    // Takes the file past its limit in one go, so the next append has to start it afresh. The
    // pattern below covers the whole text, so neither the first line nor the filling may remain.
    grow << std::string(kNetworkLogMaxBytes, 'x') << "\n";
  }
  appendNetworkLog("after the limit");
  const std::string text = brevanta::testing::readFile(file);
  EXPECT_LT(text.size(), 200u) << "network.log grew past its bound";
  EXPECT_THAT(text, ::testing::MatchesRegex("^[0-9T:-]+Z Brevanta Guest: after the limit\n$"));
  // The environment belongs to the whole process, so it is put back for the tests that run after
  // this one.
  if (old) {
    setenv("XDG_CACHE_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_CACHE_HOME");
  }
}

}  // namespace
}  // namespace brevanta
