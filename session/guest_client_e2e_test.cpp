// A whole guest session without a window: the session controller with the synthetic camera, the audio
// engine on a private sound server, links over a real gateway, and the test studio: its web service over
// HTTPS and its host publishing the program and the guest's return mix.
#include "session/guest_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "link/bv_host_link.h"
#include "platform/frame_marks.h"
#include "platform/http_client.h"
#include "platform/sound_server.h"
#include "platform/sound_stream.h"
#include "platform/synthetic_camera.h"
#include "session/guest_client_parts.h"
#include "session/service_host.h"
#include "tests/fixtures/janus_gateway.h"
#include "tests/fixtures/pulse_server.h"
#include "tests/fixtures/udp_loss.h"
#include "tools/studio/local_studio.h"
#include "tools/studio/studio_host.h"

namespace brevanta {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kCode = "STUDIOROOM22";

// The audio engine as the controller sees it, counting the return mix handed to it.
class CountingAudio final : public AudioPort {
public:
  explicit CountingAudio(std::shared_ptr<GuestAudioPort> real) : real_(std::move(real)) {}
  uint64_t start(MicCallback m, std::function<void(bool)> d) override { return real_->start(std::move(m), std::move(d)); }
  void stop() override { real_->stop(); }
  void stopIfCurrent(uint64_t t) override { real_->stopIfCurrent(t); }
  std::string failure() const override { return real_->failure(); }
  void setMicMuted(bool m) override { real_->setMicMuted(m); }
  void setOutputMuted(bool m) override { real_->setOutputMuted(m); }
  void setOnLevel(std::function<void(float)> f) override { real_->setOnLevel(std::move(f)); }
  void setOnSilence(std::function<void(bool)> f) override { real_->setOnSilence(std::move(f)); }
  void setOnSystemAudioNeeded(std::function<void(bool)> f) override { real_->setOnSystemAudioNeeded(std::move(f)); }
  void playReturnAudio(const float* samples, int64_t frames) override {
    returnFrames += frames;
    real_->playReturnAudio(samples, frames);
  }
  std::vector<MicInput> listMics() override { return real_->listMics(); }
  std::string micChoice() const override { return real_->micChoice(); }
  void selectMic(const std::string& id) override { real_->selectMic(id); }

  GuestAudio& engine() { return real_->engine(); }
  std::atomic<int64_t> returnFrames{0};

private:
  std::shared_ptr<GuestAudioPort> real_;
};

class GuestClientE2ETest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(gateway.start(&error)) << error;
    ASSERT_TRUE(pulse.start(&error)) << error;
    pulse.exportToEnvironment();
    ASSERT_TRUE(pulse.addEchoPath(50, &error)) << error;
    ASSERT_TRUE(pulse.pactl({"set-default-sink", "spk"}));
    ASSERT_TRUE(pulse.pactl({"set-default-source", "room.monitor"}));
    ::setenv("XDG_CACHE_HOME", dir.path().c_str(), 1);
    ASSERT_EQ(studio.start(), "");
    ::setenv("SSL_CERT_FILE", studio.certificates().authority.c_str(), 1);
    settings.setString(kServiceHostKey, studio.httpsHost());

    GuestClientParts parts = standardGuestClientParts(http, settings, &main, cameras);
    audio = std::make_shared<CountingAudio>(std::static_pointer_cast<GuestAudioPort>(parts.audio));
    parts.audio = audio;
    client = GuestClient::create(std::move(parts));
    client->setAttentionHook([this] { ++attention; });
    client->addObserver([this] {
      if (phases.empty() || phases.back().first != client->state().phase) {
        phases.emplace_back(client->state().phase, std::chrono::steady_clock::now());
      }
    });
    // Everything the guest's speakers play, heard at the sink's monitor.
    auto server = SoundServer::connect(SoundRole::capture, &error);
    ASSERT_TRUE(server) << error;
    SoundStream::Spec spec;
    spec.device = "spk.monitor";
    spec.name = "test speaker monitor";
    speakerMonitor = SoundStream::record(
        server, spec,
        [this](const float* in, int64_t frames, int channels, uint32_t) {
          float p = 0;
          for (int64_t i = 0; i < frames * channels; ++i) p = std::max(p, std::fabs(in[i]));
          if (p > speakerPeak.load()) speakerPeak = p;
        },
        &error);
    ASSERT_TRUE(speakerMonitor) << error;
  }

  void TearDown() override {
    if (client) {
      client->leaveRoom();
      main.runUntil([] { return false; }, 300ms);
    }
    dropHost();
    speakerMonitor.reset();
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("XDG_CACHE_HOME");
  }

  studio::RoomAnswer answer(const std::string& room) {
    studio::RoomAnswer a;
    a.janusWs = gateway.wsUrl();
    a.room = room;
    a.tag = "e2e";
    return a;
  }

  // The studio's host: a moving program picture and a speech-like return mix for every guest.
  void startHost(const std::string& room) {
    auto description = BVLinkRoom::roomFromJSON({{"janus_ws", gateway.wsUrl()}, {"janus_token", ""}, {"room", room}});
    ASSERT_TRUE(description);
    studio::StudioHostOptions options;
    options.width = 320;
    options.height = 180;
    options.fps = 15;
    options.print = [this](const std::string& line) {
      char at[24];
      std::snprintf(at, sizeof at, "%7.2f ", secondsSince(created));
      std::lock_guard lock(hostM);
      hostLines += at + line + "\n";
    };
    host = std::make_unique<studio::StudioHost>(description, options);
    host->start();
    ASSERT_TRUE(main.runUntil([&] { return host->link()->state() == BVLinkStateLive; }, 10s)) << gateway.log();
  }
  void dropHost() {
    if (host) host->stop();
    host.reset();
  }
  std::string guestId() {
    if (!host) return {};
    auto roster = host->link()->roster();
    return roster.empty() ? std::string() : roster[0].identifier;
  }

  Phase phase() const { return client->state().phase; }
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return main.runUntil(done, timeout);
  }
  bool sawPhase(Phase p, size_t from = 0) const {
    for (size_t i = from; i < phases.size(); ++i) {
      if (phases[i].first == p) return true;
    }
    return false;
  }
  std::string phaseList() const {
    std::string out;
    for (const auto& [p, at] : phases) out += std::to_string(static_cast<int>(p)) + " ";
    return out;
  }
  double secondsSince(std::chrono::steady_clock::time_point t) const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }

  testing::JanusGateway gateway;
  testing::PulseServer pulse;
  testing::TempDir dir{"brevanta-session-e2e"};
  studio::LocalStudio studio;
  Settings settings{dir.path() / "settings.json"};
  MainQueue main;
  HttpClient http{main};
  std::shared_ptr<SyntheticCameraSystem> cameras = std::make_shared<SyntheticCameraSystem>();
  std::shared_ptr<CountingAudio> audio;
  std::shared_ptr<GuestClient> client;
  int attention = 0;
  std::vector<std::pair<Phase, std::chrono::steady_clock::time_point>> phases;
  std::unique_ptr<SoundStream> speakerMonitor;
  std::atomic<float> speakerPeak{0};

  std::unique_ptr<studio::StudioHost> host;
  std::mutex hostM;
  const std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  std::string hostLines;  // what the host printed, each line with its time since `created`
  std::string hostLog() {
    std::lock_guard lock(hostM);
    return hostLines;
  }
};

TEST_F(GuestClientE2ETest, LobbyLiveWishesGatewayRestartAndLeave) {
  const std::string room = "5678";  // from the gateway's configuration, so it outlives a restart
  startHost(room);
  studio.joinDesk().script(kCode, studio::lobby(2, answer(room)));

  // The lobby keeps the guest waiting twice, then lets it in.
  const auto joinedAt = std::chrono::steady_clock::now();
  client->joinRoom(kCode, "E2E Guest");
  ASSERT_TRUE(waitFor([&] { return phase() == Phase::live; }, 30s)) << phaseList() << "\n" << gateway.log();
  const double joinToLive = secondsSince(joinedAt);
  EXPECT_TRUE(sawPhase(Phase::waiting)) << phaseList();
  EXPECT_EQ(studio.joinDesk().requestCount(), 3u);
  ASSERT_TRUE(client->state().speedTestReading);
  auto lastWaiting = std::find_if(phases.rbegin(), phases.rend(), [](auto& p) { return p.first == Phase::connecting; });
  const double answerToLive = std::chrono::duration<double>(phases.back().second - lastWaiting->second).count();

  // Program pictures reach the screen, the return mix the ring and the speakers; the own camera the preview.
  EXPECT_TRUE(waitFor([&] { return client->screen().counts().enqueued >= 20; }, 15s))
      << client->screen().counts().enqueued;
  EXPECT_TRUE(client->state().hostPictureSeen);
  EXPECT_TRUE(waitFor([&] { return audio->returnFrames.load() >= 48'000; }, 10s)) << audio->returnFrames.load();
  EXPECT_TRUE(waitFor([&] { return speakerPeak.load() > 0.1f; }, 10s)) << speakerPeak.load();
  EXPECT_GT(client->selfPreview().counts().enqueued, 10u);
  ASSERT_FALSE(guestId().empty());
  auto roster = host->link()->roster();
  EXPECT_EQ(roster[0].name, "E2E Guest");
  EXPECT_EQ(roster[0].tag, "e2e");

  // The host's monitor wish mutes the microphone; the guest's report says so.
  host->link()->setMonitorMicrophone(0, -1, guestId());
  EXPECT_TRUE(waitFor([&] { return !client->state().micOn; }, 10s));
  EXPECT_TRUE(audio->engine().micMuted());
  EXPECT_TRUE(waitFor(
      [&] {
        auto r = host->link()->roster();
        return !r.empty() && r[0].monitorMicrophone == 0 && r[0].monitorSpeakers == 1;
      },
      10s));

  // The statistics of the program and the network go to network.log, about every 2 s.
  const auto networkLog = dir.path() / "brevanta-guest" / "network.log";
  EXPECT_TRUE(waitFor(
      [&] {
        return std::filesystem::exists(networkLog) &&
               testing::readFile(networkLog).find("Brevanta Guest: video ") != std::string::npos;
      },
      10s));

  // The gateway dies: the guest reconnects through the web service and the studio's host joins again by
  // itself; once the gateway is back, the guest is live again and the program's pictures flow within 5 s.
  const size_t mark = phases.size();
  const auto hostLinkBefore = host->link();
  gateway.kill();
  ASSERT_TRUE(waitFor([&] { return phase() == Phase::reconnecting; }, 15s)) << phaseList();
  std::string error;
  ASSERT_TRUE(gateway.start(&error)) << error;
  const auto backAt = std::chrono::steady_clock::now();
  studio.joinDesk().script(kCode, {studio::roomReply(answer(room))});
  ASSERT_TRUE(waitFor([&] { return phase() == Phase::live; }, 20s)) << phaseList();
  const double restartToLive = secondsSince(backAt);
  EXPECT_TRUE(sawPhase(Phase::reconnecting, mark));
  EXPECT_EQ(cameras->openCount("synthetic:0"), 1) << "the camera stops while reconnecting";
  const auto pictures = client->screen().counts().enqueued;
  EXPECT_TRUE(waitFor([&] { return client->screen().counts().enqueued > pictures + 10; }, 15s));
  const double restartToPictures = secondsSince(backAt);
  EXPECT_LE(restartToPictures, 5.0) << "the program came back late\n" << hostLog();
  EXPECT_NE(host->link(), hostLinkBefore) << "the host did not join again";
  std::printf("join -> live %.2f s (join answer -> live %.2f s); gateway back -> live again %.2f s, "
              "-> pictures again %.2f s\n",
              joinToLive, answerToLive, restartToLive, restartToPictures);

  // Leave: idle, with camera, microphone and link stopped.
  client->leaveRoom();
  EXPECT_EQ(phase(), Phase::idle);
  EXPECT_FALSE(client->hasLink());
  EXPECT_FALSE(audio->engine().running());
  EXPECT_TRUE(waitFor([&] { return cameras->openCount("synthetic:0") == 0; }, 5s));
  EXPECT_TRUE(waitFor([&] { return guestId().empty(); }, 10s)) << "the guest is still in the room";
  EXPECT_EQ(attention, 0);
}

// A gateway that stalls for 20 s holds what arrives meanwhile and passes it on in one burst when it
// resumes: the guest skips that backlog and goes on with the present.
TEST_F(GuestClientE2ETest, AfterAStalledGatewayTheViewJumpsToThePresent) {
  const std::string room = "5678";
  startHost(room);
  studio.joinDesk().script(kCode, {studio::roomReply(answer(room))});

  // The age of every picture the screen shows, from the capture time the host burnt into it.
  struct Shown {
    std::chrono::steady_clock::time_point at;
    double age;
  };
  std::mutex m;
  std::vector<Shown> shown;
  ProgramScreen& screen = client->screen();
  std::atomic<int> watcher{0};
  watcher = screen.watch([&] {
    const ProgramPicture picture = screen.takeNewest(watcher.load());
    if (!picture.buffer) return;
    const auto mark = readFrameMark(*picture.buffer);
    if (!mark) return;
    const double age = (Clock::system().nowNanos() - static_cast<int64_t>(mark->captureNanos)) / 1e9;
    std::lock_guard lock(m);
    shown.push_back({std::chrono::steady_clock::now(), age});
  });
  const auto count = [&] {
    std::lock_guard lock(m);
    return shown.size();
  };
  client->joinRoom(kCode, "Stalled Guest");
  ASSERT_TRUE(waitFor([&] { return count() >= 30; }, 30s)) << phaseList() << " " << count();
  const size_t warm = count();
  ASSERT_TRUE(waitFor([&] { return count() >= warm + 30; }, 30s));
  double ageBefore = 0;
  {
    std::lock_guard lock(m);
    for (size_t i = warm; i < shown.size(); ++i) ageBefore = std::max(ageBefore, shown[i].age);
  }

  const size_t mark = phases.size();
  ASSERT_TRUE(client->state().hostPictureSeen);
  gateway.pause();
  const auto stalledAt = std::chrono::steady_clock::now();
  // The last picture stays on screen, but not as the show: the room waits for the host's picture again.
  EXPECT_TRUE(waitFor([&] { return !client->state().hostPictureSeen; }, 5s)) << "a still picture passed for the show";
  const double stallToWaiting = secondsSince(stalledAt);
  EXPECT_EQ(phase(), Phase::live);
  waitFor([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(stalledAt + 20s - std::chrono::steady_clock::now()));
  gateway.resume();
  const auto resumedAt = std::chrono::steady_clock::now();
  waitFor([] { return false; }, 10s);
  ASSERT_FALSE(sawPhase(Phase::reconnecting, mark)) << "the stall lost the link: " << phaseList();
  EXPECT_TRUE(client->state().hostPictureSeen) << "the pictures came back, the room still waits for them";
  std::printf("stall -> waiting for the host's picture again after %.2f s\n", stallToWaiting);

  size_t after = 0;
  double worstAfter = 0;
  std::optional<double> firstAfter;
  {
    std::lock_guard lock(m);
    for (const Shown& s : shown) {
      if (s.at < resumedAt) continue;
      ++after;
      worstAfter = std::max(worstAfter, s.age);
      if (!firstAfter) firstAfter = std::chrono::duration<double>(s.at - resumedAt).count();
    }
  }
  std::printf("oldest picture shown: %.2f s before the stall, %.2f s after it; %zu pictures in the 10 s after, "
              "the first %.2f s after the resume\n",
              ageBefore, worstAfter, after, firstAfter.value_or(-1));
  EXPECT_GE(after, 30u) << "the program did not come back";
  EXPECT_LT(worstAfter, ageBefore + 1.5) << "the backlog of the stall was shown";
  screen.unwatch(watcher.load());
}

// The gateway is killed and started again after outages of 1 to 12 s; the studio's host and the guest find
// it again by themselves, trying about every second while it cannot be reached, so the program's pictures
// are back soon after the gateway is ready, whatever the outage's length.
TEST_F(GuestClientE2ETest, AfterAGatewayOutageThePicturesAreBackWithin2500MsOfTheGatewayBeingReady) {
  const std::string room = "5678";  // from the gateway's configuration, so it outlives a restart
  startHost(room);
  studio.joinDesk().script(kCode, {studio::roomReply(answer(room))});
  client->joinRoom(kCode, "Outage Guest");
  ASSERT_TRUE(waitFor([&] { return client->screen().counts().enqueued >= 10; }, 30s)) << phaseList();

  const auto began = std::chrono::steady_clock::now();
  for (int outage : {1, 4, 7, 12}) {
    SCOPED_TRACE(outage);
    gateway.kill();
    const auto killedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor([&] { return phase() == Phase::reconnecting; }, 5s)) << phaseList();
    waitFor([] { return false; },
            std::chrono::duration_cast<std::chrono::milliseconds>(killedAt + std::chrono::seconds(outage) -
                                                                  std::chrono::steady_clock::now()));
    // The gateway is started on this thread (it ends with the thread that started it), while another
    // drives the guest's main queue meanwhile, as the program's event loop would.
    std::atomic<bool> starting{true};
    std::thread driver([&] { main.runUntil([&] { return !starting.load(); }, 60s); });
    std::string error;
    const bool started = gateway.start(&error);
    starting = false;
    main.post([] {});
    driver.join();
    ASSERT_TRUE(started) << error;
    const auto readyAt = std::chrono::steady_clock::now();
    const auto pictures = client->screen().counts().enqueued;
    ASSERT_TRUE(waitFor([&] { return client->screen().counts().enqueued > pictures; }, 20s))
        << phaseList() << "\n" << hostLog();
    const double back = secondsSince(readyAt);
    std::optional<double> live;
    for (const auto& [p, at] : phases) {
      if (p == Phase::live && at > readyAt) live = std::chrono::duration<double>(at - readyAt).count();
    }
    std::printf("outage %2d s: live again %.2f s, pictures again %.2f s after the gateway was ready\n", outage,
                live.value_or(-1), back);
    EXPECT_LE(back, 2.5) << "gateway ready at " << std::chrono::duration<double>(readyAt - created).count()
                         << " s; phases since the kill, in seconds from then: " << [&] {
      std::string out;
      for (const auto& [p, at] : phases) {
        if (at < killedAt) continue;
        char item[32];
        std::snprintf(item, sizeof item, "%d@%.2f ", static_cast<int>(p), std::chrono::duration<double>(at - readyAt).count());
        out += item;
      }
      return out;
    }() << "\n" << hostLog();
    EXPECT_TRUE(waitFor([&] { return client->screen().counts().enqueued > pictures + 15; }, 5s))
        << "the program did not go on";
    EXPECT_TRUE(client->state().hostPictureSeen);
  }
  std::printf("four outages and returns: %.1f s\n", secondsSince(began));
}

// The gateway takes the join and the publish, but none of its media datagrams pass: each link gets live
// once signalling is done and is lost when its connection fails. Such links never carried media, so the
// re-joins back off, the guest's and the studio's host's alike, and no media connection is ever claimed.
TEST_F(GuestClientE2ETest, WithTheGatewaysMediaBlockedTheRejoinsBackOff) {
  testing::UdpLoss blocked(gateway.firstRtpPort(), gateway.lastRtpPort());
  std::string error;
  ASSERT_TRUE(blocked.set(100, &error)) << error;
  startHost("5678");
  studio.joinDesk().script(kCode, {studio::roomReply(answer("5678"))});
  bool claimed = false;
  const auto watch = client->addObserver([&] { claimed = claimed || client->state().mediaConnected; });

  client->joinRoom(kCode, "Blocked Guest");
  std::vector<std::chrono::steady_clock::time_point> joins;
  ASSERT_TRUE(waitFor(
      [&] {
        while (joins.size() < studio.joinDesk().requestCount()) joins.push_back(std::chrono::steady_clock::now());
        return joins.size() >= 4;
      },
      90s))
      << phaseList();
  client->removeObserver(watch);
  EXPECT_TRUE(sawPhase(Phase::live)) << "a link never got live: " << phaseList();
  EXPECT_FALSE(claimed) << "a media connection was claimed with every datagram dropped";
  EXPECT_FALSE(client->state().hostPictureSeen);

  // The pause between each lost link and the next join request: 1, 2 and 4 s.
  const double expected[] = {1, 2, 4};
  for (size_t i = 1; i < 4; ++i) {
    std::optional<std::chrono::steady_clock::time_point> lost;
    for (const auto& [p, at] : phases) {
      if (p == Phase::reconnecting && at < joins[i]) lost = at;
    }
    ASSERT_TRUE(lost) << phaseList();
    const double pause = std::chrono::duration<double>(joins[i] - *lost).count();
    std::printf("lost -> join request %zu: %.2f s\n", i + 1, pause);
    EXPECT_GE(pause, expected[i - 1] - 0.1) << "join request " << i + 1;
    EXPECT_LE(pause, expected[i - 1] + 1.0) << "join request " << i + 1;
  }
  // The host's links were live too, and lost as often: it waits as the guest does, never joining at once.
  const std::string lines = hostLog();
  EXPECT_NE(lines.find("joining again in 1.0 s"), std::string::npos) << lines;
  EXPECT_NE(lines.find("joining again in 2.0 s"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("joining again in 0.0 s"), std::string::npos) << lines;
}

TEST_F(GuestClientE2ETest, TheHostsKickAndTheRoomsEndFinishTheSession) {
  const std::string room = "e2ekick";
  const Json created = gateway.roomRequest({{"request", "create"}, {"room", room}, {"secret", "adminpwd"},
                                            {"videocodec", "h265,h264"}, {"audiocodec", "opus"}});
  ASSERT_EQ(created.value("videoroom", ""), "created") << created.dump();
  startHost(room);
  studio.joinDesk().script(kCode, {studio::roomReply(answer(room))});

  client->joinRoom(kCode, "Kicked Guest");
  ASSERT_TRUE(waitFor([&] { return phase() == Phase::live && !guestId().empty(); }, 30s)) << phaseList();
  // The web service goes on letting the guest in: only the link's own kicked state can end the session as
  // kicked. A link that took the kick for a lost connection would join again instead.
  size_t from = phases.size();
  const Json kicked =
      gateway.roomRequest({{"request", "kick"}, {"room", room}, {"secret", "adminpwd"}, {"id", guestId()}});
  ASSERT_EQ(kicked.value("videoroom", ""), "success") << kicked.dump();
  EXPECT_TRUE(waitFor([&] { return phase() == Phase::kicked; }, 15s)) << phaseList();
  EXPECT_FALSE(sawPhase(Phase::reconnecting, from)) << phaseList();
  EXPECT_EQ(attention, 1);
  EXPECT_FALSE(client->hasLink());
  EXPECT_FALSE(audio->engine().running());
  EXPECT_TRUE(waitFor([&] { return cameras->openCount("synthetic:0") == 0; }, 5s));

  // A new session in the same room, until the room ends; the web service still answers with the room, so
  // only the link's own closed state ends the session as closed.
  client->joinRoom(kCode, "Kicked Guest");
  ASSERT_TRUE(waitFor([&] { return phase() == Phase::live; }, 30s)) << phaseList();
  from = phases.size();
  const Json destroyed = gateway.roomRequest({{"request", "destroy"}, {"room", room}, {"secret", "adminpwd"}});
  ASSERT_EQ(destroyed.value("videoroom", ""), "destroyed") << destroyed.dump();
  EXPECT_TRUE(waitFor([&] { return phase() == Phase::closed; }, 15s)) << phaseList();
  EXPECT_FALSE(sawPhase(Phase::reconnecting, from)) << phaseList();
  EXPECT_EQ(attention, 2);
  EXPECT_FALSE(client->hasLink());
}

}  // namespace
}  // namespace brevanta
