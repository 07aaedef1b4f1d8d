// The window on a fake session: screens by phase, opened links into the code field, the settings sheet,
// and closing the window ends the session and the program.
#include "app/content_view.h"
#include "app/guest_app.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <filesystem>

#include "platform/main_queue.h"
#include "platform/settings.h"
#include "tests/fixtures/child_process.h"
#include "ui/entry_view.h"
#include "ui/fake_guest_client_model.h"
#include "ui/gui_test_support.h"
#include "ui/room_view.h"
#include "ui/settings_view.h"

namespace brevanta {
namespace {

using testing::FakeGuestClientModel;

class ContentViewTest : public ::testing::Test {
protected:
  ContentViewTest() : settings_(folder_.path() / "settings.json") { testing::guiApp(); }

  testing::TempDir folder_;
  Settings settings_;
  MainQueue queue_;
  FakeGuestClientModel model_;
};

TEST_F(ContentViewTest, TheScreenFollowsThePhaseAlone) {
  ContentView view(model_, queue_, settings_);
  view.show();
  const struct {
    Phase phase;
    bool room;
  } cases[] = {
      {Phase::idle, false},         {Phase::waiting, true},   {Phase::connecting, true},
      {Phase::live, true},          {Phase::reconnecting, true}, {Phase::denied, false},
      {Phase::banned, false},       {Phase::kicked, false},   {Phase::closed, false},
      {Phase::notFound, false},     {Phase::busy, false},     {Phase::noAccess, false},
      {Phase::failed, false},
  };
  for (const auto& c : cases) {
    model_.change([&](GuestClientState& s) { s.phase = c.phase; });
    EXPECT_EQ(view.showingRoom(), c.room) << static_cast<int>(c.phase);
    // The gear stays reachable over both screens.
    EXPECT_TRUE(view.settingsButton().isVisible());
    EXPECT_EQ(view.childAt(view.settingsButton().geometry().center()), &view.settingsButton());
  }
}

TEST_F(ContentViewTest, OpenedLinksFillTheCodeFieldAndNeverJoin) {
  ContentView view(model_, queue_, settings_);
  const struct {
    const char* opened;
    const char* code;
  } cases[] = {
      {"brevanta://join/ABCDEFGH", "ABCDEFGH"},
      {"https://studio.brevanta.example/join/abcd-efgh-2345?x=1", "abcd-efgh-2345"},
      {"  just some text \n", "just some text"},
  };
  for (const auto& c : cases) {
    view.entry().setCode("");
    view.setIncoming(c.opened);
    EXPECT_EQ(view.entry().code(), c.code) << c.opened;
    EXPECT_TRUE(view.incoming().isEmpty());
  }
  // The same link a second time is a change again.
  view.entry().setCode("edited");
  view.setIncoming("brevanta://join/ABCDEFGH");
  EXPECT_EQ(view.entry().code(), "ABCDEFGH");
  // An empty text leaves the field alone.
  view.setIncoming("");
  EXPECT_EQ(view.entry().code(), "ABCDEFGH");
  queue_.runDue();
  testing::spin(20);
  EXPECT_TRUE(model_.joins.empty());
}

TEST_F(ContentViewTest, TheWindowKeepsItsMinimumAndTheStoredName) {
  settings_.setString("brevanta.guest.name", "Ayşe");
  ContentView view(model_, queue_, settings_);
  view.show();
  view.resize(200, 100);
  testing::spin(20);
  EXPECT_GE(view.width(), 480);
  EXPECT_GE(view.height(), 360);
  EXPECT_EQ(view.entry().name(), QString("Ayşe"));
}

TEST_F(ContentViewTest, TheGearOpensOneSettingsSheetAndDoneClosesIt) {
  ContentView view(model_, queue_, settings_);
  view.show();
  view.settingsButton().click();
  view.settingsButton().click();
  testing::spin(20);
  ASSERT_NE(view.settingsSheet(), nullptr);
  EXPECT_TRUE(view.showSettings());
  EXPECT_EQ(view.findChildren<GuestSettingsView*>().size(), 1);
  view.settingsSheet()->doneButton().click();
  testing::spin(20);
  EXPECT_FALSE(view.showSettings());
  EXPECT_EQ(view.settingsSheet(), nullptr);
}

// Closing the one window must end the one session and the program with it: a program that went on in
// the background would keep publishing the camera with no way to see or stop it.
TEST_F(ContentViewTest, ClosingTheWindowLeavesTheRoomAndQuits) {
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

TEST_F(ContentViewTest, TheReportTellsPhasesAndThePicture) {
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

}  // namespace
}  // namespace brevanta
