// The application on a fake session: closing its one window ends the session and the program, and the
// run script's report tells the phases. And the window on the real session controller, asking the test
// studio's web service, scripted to fail as a studio can.
#include "app/guest_app.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTimer>

#include "platform/http_client.h"
#include "platform/main_queue.h"
#include "platform/settings.h"
#include "session/guest_client.h"
#include "session/guest_client_parts.h"
#include "session/service_host.h"
#include "session/session_fakes.h"
#include "tests/fixtures/child_process.h"
#include "tests/fixtures/ports.h"
#include "tools/studio/local_studio.h"
#include "ui/content_view.h"
#include "ui/entry_view.h"
#include "ui/fake_guest_client_model.h"
#include "ui/gui_test_support.h"
#include "ui/invite_paste.h"
#include "ui/room_view.h"

namespace brevanta {
namespace {

using testing::FakeGuestClientModel;

class GuestAppTest : public ::testing::Test {
protected:
  GuestAppTest() : settings_(folder_.path() / "settings.json") { testing::guiApp(); }

  testing::TempDir folder_;
  Settings settings_;
  MainQueue queue_;
  FakeGuestClientModel model_;
};

TEST_F(GuestAppTest, OneWindowOfAtLeast480By360WithTheLinkInItsCodeField) {
  GuestOptions options;
  options.link = "brevanta://join/ABCDEFGH";
  GuestApp app(model_, options, queue_, settings_, [](const std::string&) {});
  app.start();
  app.window().resize(200, 100);
  testing::spin(20);
  EXPECT_GE(app.window().width(), 480);
  EXPECT_GE(app.window().height(), 360);
  EXPECT_EQ(app.window().entry().code(), "ABCDEFGH");
  queue_.runDue();
  EXPECT_TRUE(model_.joins.empty());
  app.window().hide();
}

// In a Turkish window, Qt's own texts are Turkish too, and the window's title and paste button come from the
// table; the translation goes with the window.
TEST_F(GuestAppTest, TheTurkishWindowIsTurkishInQtsOwnTextsToo) {
  const auto menuTexts = [](QLineEdit& field) {
    std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
    QStringList texts;
    for (QAction* a : menu->actions())
      if (!a->isSeparator()) texts << a->text().remove('&');  // without the mnemonics' marks
    return texts.join('|');
  };
  {
    testing::Language turkish("tr_TR.UTF-8");
    GuestApp app(model_, GuestOptions{}, queue_, settings_, [](const std::string&) {});
    app.start();
    testing::spin(20);
    EXPECT_EQ(app.window().windowTitle(), QString::fromUtf8("Brevanta Konuk"));
    EXPECT_EQ(app.window().entry().pasteButton().text(), QString::fromUtf8("Yapıştır"));
    const QString turkishMenu = menuTexts(app.window().entry().codeField());
    EXPECT_TRUE(turkishMenu.contains(QString::fromUtf8("Yapıştır"))) << turkishMenu.toStdString();
    EXPECT_FALSE(turkishMenu.contains("Paste")) << turkishMenu.toStdString();
    app.window().hide();
  }
  QLineEdit field;
  EXPECT_TRUE(menuTexts(field).contains("Paste")) << menuTexts(field).toStdString();
}

// Closing the one window must end the one session and the program with it: a program that went on in
// the background would keep publishing the camera with no way to see or stop it.
TEST_F(GuestAppTest, ClosingTheWindowLeavesTheRoomAndQuits) {
  GuestOptions options;
  GuestApp app(model_, options, queue_, settings_, [](const std::string&) {});
  model_.change([](GuestClientState& s) { s.phase = Phase::live; });
  app.start();
  testing::spin(20);
  bool quit = false;
  QMetaObject::Connection watch =
      QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&quit] { quit = true; });
  QTimer::singleShot(0, &app.window(), [&app] { app.window().close(); });
  // Both the queued leave of the closed window and the quit's direct one may run; one session ends.
  QTimer::singleShot(5000, [] { QCoreApplication::exit(99); });
  const int status = QCoreApplication::exec();
  QObject::disconnect(watch);
  queue_.runDue();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(quit);
  EXPECT_GE(model_.leaves, 1);
  EXPECT_FALSE(app.window().isVisible());
}

TEST_F(GuestAppTest, TheReportTellsPhasesAndThePicture) {
  std::vector<std::string> lines;
  GuestOptions options;
  options.report = true;
  GuestApp app(model_, options, queue_, settings_, [&lines](const std::string& line) { lines.push_back(line); });
  model_.change([](GuestClientState& s) { s.phase = Phase::connecting; });
  model_.change([](GuestClientState& s) { s.phase = Phase::live; });
  model_.change([](GuestClientState& s) { s.hostPictureSeen = true; });
  model_.change([](GuestClientState& s) { s.micLevel = -20; });  // no phase change: no line
  model_.change([](GuestClientState& s) {
    s.phase = Phase::noAccess;
    s.noAccessDetail = "microphone permission";
  });
  const std::vector<std::string> expected = {"phase connecting", "phase live",
                                             "the host's program picture is on screen",
                                             "phase noAccess: microphone permission"};
  EXPECT_EQ(lines, expected);
}

// A second launch without a link only brings the window forward: the code being typed stays.
TEST_F(GuestAppTest, ALaunchWithoutALinkKeepsTheTypedCode) {
  GuestApp app(model_, GuestOptions{}, queue_, settings_, [](const std::string&) {});
  app.start();
  app.window().entry().codeField().insert("QWERTY");  // as typed
  for (const char* handedOver : {"", "   "}) app.openURL(handedOver);
  EXPECT_EQ(app.window().entry().code(), "QWERTY");
  app.openURL("brevanta://join/ABCDEFGH");
  EXPECT_EQ(app.window().entry().code(), "ABCDEFGH");
  app.window().hide();
}

// The real session controller behind the window, its camera and sound faked (they are not what is
// looked at), asking the test studio's web service over HTTPS.
class UnreachableStudioTest : public ::testing::Test {
protected:
  void SetUp() override {
    testing::guiApp();
    // Set before the studio's threads start; the client's worker reads it only for requests sent after this.
    ::setenv("SSL_CERT_FILE", studio_.certificates().authority.c_str(), 1);
    ASSERT_EQ(studio_.start(), "");
    settings_.setString(kServiceHostKey, studio_.httpsHost());
    GuestClientParts parts;
    parts.mainQueue = &queue_;
    parts.settings = &settings_;
    parts.camera = camera_;
    parts.audio = audio_;
    parts.makeLink = [this](std::shared_ptr<BVLinkRoom>, const std::string&, const std::string&) {
      links_.push_back(std::make_shared<testing::FakeLink>());
      return links_.back();
    };
    parts.requestJoin = httpJoinRequester(http_, settings_);
    parts.runSpeedTest = [](std::function<void(std::optional<SpeedFigures>)> done) { done(std::nullopt); };
    parts.log = [](const std::string&) {};
    parts.networkLog = [](const std::string&) {};
    parts.retryPause = std::chrono::milliseconds(100);
    client_ = GuestClient::create(std::move(parts));
    room_ = std::make_unique<RoomView>(*client_, queue_, settings_);
    room_->resize(800, 600);
    room_->show();
  }
  void TearDown() override {
    client_->leaveRoom();
    ::unsetenv("SSL_CERT_FILE");
  }

  // Joins `code` with camera and sound starting, and waits until the capsule shows `key`'s text.
  bool capsuleShows(const char* key, const std::function<void()>& join) {
    join();
    queue_.runUntil([&] { return !camera_->device.pending.empty(); }, std::chrono::seconds(5));
    camera_->device.finishStart(true);
    queue_.runUntil([&] { return !audio_->device.pending.empty(); }, std::chrono::seconds(5));
    audio_->device.finishStart(true);
    const QString wanted = QString::fromStdString(localizedText(key));
    queue_.runUntil([&] { return room_->statusLabel().text() == wanted; }, std::chrono::seconds(10));
    return room_->statusLabel().text() == wanted;
  }

  studio::LocalStudio studio_;
  Settings settings_{studio_.folder() / "settings.json"};
  MainQueue queue_;
  HttpClient http_{queue_};
  std::shared_ptr<testing::FakeCamera> camera_ = std::make_shared<testing::FakeCamera>();
  std::shared_ptr<testing::FakeAudio> audio_ = std::make_shared<testing::FakeAudio>();
  std::vector<std::shared_ptr<testing::FakeLink>> links_;
  std::shared_ptr<GuestClient> client_;
  std::unique_ptr<RoomView> room_;
};

TEST_F(UnreachableStudioTest, BeforeAnyJoinTheCapsuleSaysWhyTheStudioCannotBeReachedInTheUsersLanguage) {
  // A studio with an authority of its own, which the client does not trust: the variable that names the
  // trusted one stays as it was set before the client's threads started.
  studio::LocalStudio untrusted;
  ASSERT_EQ(untrusted.start(), "");
  const struct {
    const char* name;
    const char* key;
    std::function<void()> breakIt;
  } cases[] = {
      {"5xx", "phase.unreachable.server",
       [this] { studio_.joinDesk().script("BROKENSTUDIO", {studio::Reply{503, "<html>busy</html>", {}}}); }},
      {"no answer", "phase.unreachable.noAnswer",
       [this] { settings_.setString(kServiceHostKey, "127.0.0.1:" + std::to_string(testing::freeTcpPort())); }},
      {"untrusted certificate", "phase.unreachable.certificate",
       [&] { settings_.setString(kServiceHostKey, untrusted.httpsHost()); }},
  };
  for (const char* language : {"en", "tr"}) {
    testing::Language shown(language);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(language) + ": " + c.name);
      c.breakIt();
      EXPECT_TRUE(capsuleShows(c.key, [this] { client_->joinRoom("BROKENSTUDIO", "Ann"); }))
          << room_->statusLabel().text().toStdString();
      EXPECT_EQ(client_->state().phase, Phase::reconnecting);
      // It keeps asking.
      const size_t asked = studio_.joinDesk().requestCount();
      if (std::string(c.name) == "5xx") {
        EXPECT_TRUE(queue_.runUntil([&] { return studio_.joinDesk().requestCount() >= asked + 2; },
                                    std::chrono::seconds(5)));
        EXPECT_EQ(room_->statusLabel().text(), QString::fromStdString(localizedText(c.key)));
      }
      client_->leaveRoom();
      settings_.setString(kServiceHostKey, studio_.httpsHost());
    }
  }
}

TEST_F(UnreachableStudioTest, AfterAJoinTheSameFailureIsALostConnection) {
  studio::RoomAnswer room;
  room.janusWs = "ws://127.0.0.1:1";
  room.room = "1234";
  studio_.joinDesk().script("ONCEINROOM", {studio::roomReply(room), studio::Reply{500, "", {}}});
  ASSERT_TRUE(capsuleShows("phase.connecting", [this] { client_->joinRoom("ONCEINROOM", "Ann"); }));
  ASSERT_TRUE(queue_.runUntil([&] { return links_.size() == 1; }, std::chrono::seconds(10)));
  // The link is lost; the web service now fails, but this guest had got in.
  auto lose = links_[0]->onState;
  ASSERT_TRUE(lose);
  lose(BVLinkStateLost);
  EXPECT_TRUE(queue_.runUntil([&] { return studio_.joinDesk().requestCount() >= 3; }, std::chrono::seconds(5)));
  queue_.runUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(client_->state().phase, Phase::reconnecting);
  EXPECT_EQ(room_->statusLabel().text(), testing::english("phase.reconnecting"));
}

}  // namespace
}  // namespace brevanta
