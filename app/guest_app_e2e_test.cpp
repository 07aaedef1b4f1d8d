// The whole application on a real X server (Xvfb) against the local test studio: a private Janus gateway,
// the studio's web service and a host on the host link, with the synthetic camera and a private sound
// server. The first test runs the application in this process (so it can press its buttons and grab its
// window from the X server); the second runs the program itself and ends it with SIGTERM.
#include "app/guest_app.h"
#include "app/instance_link.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>

#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>

#include "link/bv_host_link.h"
#include "link/bv_link_room.h"
#include "link/bv_video_encoder.h"
#include "platform/http_client.h"
#include "platform/main_queue.h"
#include "platform/settings.h"
#include "platform/synthetic_camera.h"
#include "session/guest_client.h"
#include "session/guest_client_parts.h"
#include "session/service_host.h"
#include "tests/fixtures/child_process.h"
#include "tests/fixtures/janus_gateway.h"
#include "tests/fixtures/pulse_server.h"
#include "tests/fixtures/virtual_display.h"
#include "tools/studio/local_studio.h"
#include "tools/studio/studio_host.h"
#include "ui/entry_view.h"
#include "ui/gui_test_support.h"
#include "ui/content_view.h"
#include "ui/control_button.h"
#include "ui/main_queue_pump.h"
#include "ui/picture_view.h"
#include "ui/room_view.h"
#include "ui/ui_text.h"

namespace brevanta {
namespace {

constexpr const char* kCode = "LOCAL-STUDIO";

// Mean luma of `area` in `image`, and the mean absolute luma difference between two images there.
double meanLuma(const QImage& image, QRect area) {
  double sum = 0;
  int64_t n = 0;
  for (int y = area.top(); y <= area.bottom(); y += 2) {
    for (int x = area.left(); x <= area.right(); x += 2) {
      sum += qGray(image.pixel(x, y));
      ++n;
    }
  }
  return n ? sum / static_cast<double>(n) : 0;
}

double meanDifference(const QImage& a, const QImage& b, QRect area) {
  double sum = 0;
  int64_t n = 0;
  for (int y = area.top(); y <= area.bottom(); y += 2) {
    for (int x = area.left(); x <= area.right(); x += 2) {
      sum += std::abs(qGray(a.pixel(x, y)) - qGray(b.pixel(x, y)));
      ++n;
    }
  }
  return n ? sum / static_cast<double>(n) : 0;
}

class GuestAppEndToEnd : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Every variable is set before the first thread starts: those threads read them (the logs' folder, the CA
    // file), and a variable set later is written beside their reads.
    home_ = new testing::TempDir("brevanta-app-e2e");
    const auto config = home_->path() / "config" / "brevanta-guest";
    std::filesystem::create_directories(config);
    setenv("XDG_CONFIG_HOME", (home_->path() / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home_->path() / "cache").c_str(), 1);
    std::string error;
    sound_ = new testing::PulseServer;
    ASSERT_TRUE(sound_->start(&error)) << error;
    sound_->exportToEnvironment();
    display_ = new testing::VirtualDisplay;
    ASSERT_TRUE(display_->start(&error)) << error;
    setenv("DISPLAY", display_->display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("BREVANTA_CAMERA", "synthetic", 1);
    unsetenv("WAYLAND_DISPLAY");
    web_ = new studio::LocalStudio;
    setenv("SSL_CERT_FILE", web_->certificates().authority.c_str(), 1);

    BVVideoEncoder::startHevcProbe();
    gateway_ = new testing::JanusGateway;
    ASSERT_TRUE(gateway_->start(&error)) << error;
    ASSERT_EQ(web_->start(), "");
    studio::RoomAnswer answer;
    answer.janusWs = gateway_->wsUrl();
    answer.room = "1234";
    answer.pin = "4321";
    answer.tag = "local";
    web_->joinDesk().setDefaultRoom(answer);
    studio::StudioHostOptions hostOptions;
    hostOptions.width = 640;
    hostOptions.height = 360;
    hostOptions.fps = 25;
    hostOptions.programBudget = 1'500'000;
    hostOptions.print = [](const std::string& line) {
      std::lock_guard lock(hostLinesLock_);
      hostLines_ += line + "\n";
    };
    host_ = new studio::StudioHost(BVLinkRoom::roomFromJSON(nlohmann::json::parse(answer.toJsonText())), hostOptions);
    host_->start();
    // The host's own picture callback measures latency; count the guest's pictures on top of it.
    auto measure = host_->link()->onGuestPicture.get();
    host_->link()->onGuestPicture.set([measure](const std::string& id, PixelBufferRef picture) {
      ++guestPictures_;
      if (measure) measure(id, std::move(picture));
    });

    std::ofstream(config / "settings.json") << nlohmann::json{{kServiceHostKey, web_->httpsHost()}}.dump();
    static int argc = 1;
    static char name[] = "brevanta-guest-e2e";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
    applyDarkStyle(*app_);
  }

  static void TearDownTestSuite() {
    if (host_) host_->stop();
    delete host_;
    delete web_;
    delete gateway_;
    delete display_;
    delete sound_;
    delete home_;
  }

  std::string invite(const std::string& code = kCode) const { return "https://" + web_->httpsHost() + "/join/" + code; }

  // A runtime folder of its own for each launch group, closed to others.
  std::string runtimeFolder(const std::string& name) const {
    const auto path = home_->path() / name;
    std::filesystem::create_directories(path);
    chmod(path.c_str(), 0700);
    return path.string();
  }

  // The program itself, as a desktop starts it, with a runtime folder of its own. Started by a plain fork and
  // exec: a child of this many-threaded process runs nothing else before the exec.
  bool launch(testing::ChildProcess& program, const std::string& runtime, const std::vector<std::string>& arguments,
              const std::filesystem::path& output) const {
    std::vector<std::string> argv{BREVANTA_GUEST_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string error;
    const bool started = program.start(argv, output, {{"XDG_RUNTIME_DIR", runtime}}, &error);
    EXPECT_TRUE(started) << error;
    return started;
  }

  static size_t rosterSize() { return host_->link()->roster().size(); }
  // What the host printed (roster, reports), for a failure's message.
  static std::string hostLines() {
    std::lock_guard lock(hostLinesLock_);
    return hostLines_.substr(hostLines_.size() > 4000 ? hostLines_.size() - 4000 : 0);
  }

  static inline testing::PulseServer* sound_ = nullptr;
  static inline testing::VirtualDisplay* display_ = nullptr;
  static inline testing::JanusGateway* gateway_ = nullptr;
  static inline studio::LocalStudio* web_ = nullptr;
  static inline studio::StudioHost* host_ = nullptr;
  static inline testing::TempDir* home_ = nullptr;
  static inline QApplication* app_ = nullptr;
  static inline std::atomic<int> guestPictures_{0};
  static inline std::mutex hostLinesLock_;
  static inline std::string hostLines_;
};

TEST_F(GuestAppEndToEnd, JoinsFromAnInviteShowsTheProgramTakesASecondLinkAndLeaves) {
  ASSERT_NE(app_, nullptr);
  MainQueuePump pump(MainQueue::shared());
  Settings settings(home_->path() / "config" / "brevanta-guest" / "settings.json");
  HttpClient http(MainQueue::shared());
  std::shared_ptr<GuestClient> client =
      GuestClient::create(standardGuestClientParts(http, settings, nullptr, std::make_shared<SyntheticCameraSystem>()));
  GuestOptions options;
  options.link = invite();
  GuestApp guest(*client, options, MainQueue::shared(), settings, [](const std::string&) {});
  InstanceLink instance(runtimeFolder("runtime-a"));
  ASSERT_TRUE(instance.claim());
  ASSERT_EQ(instance.listen(), "");
  QObject::connect(&instance, &InstanceLink::textReceived, &guest, &GuestApp::openURL);
  guest.start();
  ContentView& window = guest.window();

  // The link fills the code field; joining waits for the guest.
  testing::spin(300);
  EXPECT_EQ(window.entry().code(), kCode);
  EXPECT_EQ(client->state().phase, Phase::idle);

  window.entry().joinButton().click();
  ASSERT_TRUE(testing::spinUntil([&] { return client->state().phase == Phase::live && client->state().hostPictureSeen; },
                        40000))
      << "phase " << phaseName(client->state().phase);
  EXPECT_TRUE(window.showingRoom());

  // The program picture on the X server's screen: not black, and moving.
  testing::spin(800);
  const QRect program = window.room().programView().geometry();
  // Clear of the gear (top left), the self tile (top right) and the controls (bottom).
  const QRect area(program.left() + program.width() / 8, program.top() + program.height() / 5, program.width() / 2,
                   program.height() / 3);
  QScreen* screen = window.screen();
  const QImage first = screen->grabWindow(window.winId()).toImage();
  testing::spin(700);
  const QImage later = screen->grabWindow(window.winId()).toImage();
  ASSERT_FALSE(first.isNull());
  first.save(QString::fromStdString((home_->path() / "room.png").string()));
  const double luma = meanLuma(first, area);
  const double change = meanDifference(first, later, area);
  EXPECT_GT(luma, 20.0) << "the program area is black";
  EXPECT_GT(change, 0.5) << "the program area did not change between two grabs";
  std::printf("program area: mean luma %.1f, mean change %.2f between grabs 0.7 s apart\n", luma, change);

  // The host decodes the guest's camera.
  ASSERT_TRUE(testing::spinUntil([] { return guestPictures_ >= 20; }, 15000))
      << guestPictures_ << " guest pictures at the host\n"
      << hostLines();
  EXPECT_EQ(rosterSize(), 1u);

  // A second launch with another link hands it over and exits; the session goes on untouched.
  testing::ChildProcess secondLaunch;
  ASSERT_TRUE(launch(secondLaunch, instance.socketPath().substr(0, instance.socketPath().rfind('/')),
                     {"--", invite("OTHER-ROOM-234")}, home_->path() / "second-launch.out"));
  int secondStatus = -1;
  ASSERT_TRUE(testing::spinUntil(
      [&] {
        if (secondStatus == -1) secondStatus = secondLaunch.wait(std::chrono::milliseconds(0));
        return secondStatus != -1;
      },
      15000));
  EXPECT_TRUE(WIFEXITED(secondStatus) && WEXITSTATUS(secondStatus) == 0) << secondLaunch.log();
  EXPECT_TRUE(testing::spinUntil([&] { return window.entry().code() == "OTHER-ROOM-234"; }, 2000));
  EXPECT_EQ(client->state().phase, Phase::live);
  EXPECT_EQ(rosterSize(), 1u);

  // Leave: back to the entry screen, and the host sees the guest go.
  window.room().leaveButton().click();
  EXPECT_TRUE(testing::spinUntil([&] { return !window.showingRoom(); }, 5000));
  EXPECT_EQ(client->state().phase, Phase::idle);
  EXPECT_TRUE(testing::spinUntil([] { return rosterSize() == 0; }, 3000))
      << rosterSize() << " guest(s) left in the roster";
  client->leaveRoom();
}

TEST_F(GuestAppEndToEnd, SigtermLeavesTheRoomBeforeTheProgramEnds) {
  ASSERT_NE(app_, nullptr);
  ASSERT_TRUE(testing::spinUntil([] { return rosterSize() == 0; }, 5000));
  guestPictures_ = 0;
  testing::ChildProcess program;
  const auto output = home_->path() / "guest.out";
  ASSERT_TRUE(launch(program, runtimeFolder("runtime-b"), {"--join", "--report", "--", invite()}, output));
  const bool live = testing::spinUntil([] { return rosterSize() == 1 && guestPictures_ >= 10; }, 40000);
  if (!live) program.kill();
  ASSERT_TRUE(live) << testing::readFile(output) << hostLines();

  QElapsedTimer timer;
  timer.start();
  ::kill(program.pid(), SIGTERM);
  const bool dropped = testing::spinUntil([] { return rosterSize() == 0; }, 5000);
  const qint64 droppedAfter = timer.elapsed();
  const int status = program.wait(std::chrono::seconds(10));
  ASSERT_NE(status, -1) << "still running 10 s after SIGTERM";
  EXPECT_TRUE(dropped);
  EXPECT_LT(droppedAfter, 2000) << "the host dropped the guest only after " << droppedAfter << " ms";
  std::printf("the host's roster dropped the guest %lld ms after SIGTERM\n", static_cast<long long>(droppedAfter));
  EXPECT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string report = testing::readFile(output);
  EXPECT_NE(report.find("phase live"), std::string::npos) << report;
}

}  // namespace
}  // namespace brevanta
