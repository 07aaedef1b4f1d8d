// The application on a fake session: closing its one window ends the session and the program, and the
// run script's report tells the phases.
#include "app/guest_app.h"

#include <gtest/gtest.h>

#include <QTimer>

#include "platform/main_queue.h"
#include "platform/settings.h"
#include "tests/fixtures/child_process.h"
#include "ui/content_view.h"
#include "ui/entry_view.h"
#include "ui/fake_guest_client_model.h"
#include "ui/gui_test_support.h"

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

}  // namespace
}  // namespace brevanta
