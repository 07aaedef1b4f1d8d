/*
 * Drives a real ContentView against a fake model, a private queue and settings in a temporary
 * directory. Phase changes are pushed through the model and must reach the screen without the
 * queue running. Work that the view posts happens only at runDue(), which lets the tests look at
 * the state before and after that turn.
 */
#include "ui/content_view.h"

#include "../tests/fixtures/child_process.h"
#include "ui/entry_view.h"
#include "ui/fake_guest_client_model.h"
#include "ui/gui_test_support.h"
#include "ui/room_view.h"
#include "ui/settings_view.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace brevanta {
namespace {

using testing::english;
using testing::FakeGuestClientModel;
using testing::guiApp;
using testing::Language;

class ContentViewTest : public ::testing::Test {
protected:
  // The application object must exist before any widget, and the name must be stored before the
  // view is built, since its constructor is what reads it.
  void SetUp() override {
    guiApp();
    settings_.setString(ContentView::kNameKey, "Deniz");
    view_ = std::make_unique<ContentView>(model_, queue_, settings_);
    view_->resize(800, 600);
    view_->show();
  }
  void setPhase(Phase phase) {
    model_.change([phase](GuestClientState& s) { s.phase = phase; });
  }

  // Members are destroyed in reverse order, so view_ goes first, while the model, queue and
  // settings it refers to still exist.
  Language english_{"en"};
  testing::TempDir dir_;
  Settings settings_{dir_.path() / "settings.json"};
  FakeGuestClientModel model_;
  MainQueue queue_;
  std::unique_ptr<ContentView> view_;
};

TEST_F(ContentViewTest, ThePhaseChoosesTheScreenAndTheTextsSurviveASession) {
  EXPECT_EQ(view_->entry().name(), "Deniz");  // the stored name
  EXPECT_FALSE(view_->showingRoom());
  view_->entry().setCode("ABCDEFGH");
  for (Phase phase : {Phase::connecting, Phase::waiting, Phase::live, Phase::reconnecting}) {
    setPhase(phase);
    EXPECT_TRUE(view_->showingRoom()) << static_cast<int>(phase);
  }
  for (Phase phase : {Phase::idle, Phase::denied, Phase::banned, Phase::kicked, Phase::closed, Phase::notFound,
                      Phase::busy, Phase::noAccess, Phase::failed}) {
    setPhase(phase);
    EXPECT_FALSE(view_->showingRoom()) << static_cast<int>(phase);
  }
  // The code was typed before the first session phase, so neither the switch to the room nor the
  // way back cleared it.
  EXPECT_EQ(view_->entry().code(), "ABCDEFGH");
  EXPECT_EQ(view_->entry().name(), "Deniz");
}

TEST_F(ContentViewTest, AnOpenedLinkFillsTheCodeFieldAndJoinsNothing) {
  view_->openLink("brevanta://join/QWERTYUI");
  EXPECT_EQ(view_->entry().code(), "QWERTYUI");
  view_->entry().setCode("changed");
  view_->openLink("brevanta://join/QWERTYUI");  // the same link again fills the field again
  EXPECT_EQ(view_->entry().code(), "QWERTYUI");
  view_->openLink("  something else  ");
  EXPECT_EQ(view_->entry().code(), "something else");
  // 1 << 20 is 1,048,576 characters, far above the 4096 allowed below.
  view_->openLink(QString(1 << 20, 'x'));  // an opened text is capped like a paste
  EXPECT_LE(view_->entry().code().size(), 4096);
  // Runs anything posted so far; without this a join still waiting in the queue would go
  // unnoticed.
  queue_.runDue();
  EXPECT_TRUE(model_.joins.empty());
}

TEST_F(ContentViewTest, TheGearOpensOneSettingsSheet) {
  EXPECT_EQ(view_->settingsButton().accessibleName(), english("settings.title"));
  EXPECT_EQ(view_->settingsButton().geometry().topLeft(), QPoint(12, 12));
  QTest::mouseClick(&view_->settingsButton(), Qt::LeftButton);
  ASSERT_NE(view_->settingsSheet(), nullptr);
  GuestSettingsView* sheet = view_->settingsSheet();
  view_->showSettings();
  EXPECT_EQ(view_->settingsSheet(), sheet);
  sheet->doneButton().click();
  // Closed sheets are deleted from the event loop.
  EXPECT_TRUE(testing::spinUntil([&] { return view_->settingsSheet() == nullptr; }));
}

TEST_F(ContentViewTest, ClosingTheWindowLeavesOnTheNextTurnOfTheQueue) {
  setPhase(Phase::live);
  view_->close();
  // The leave is only posted at this point.
  EXPECT_EQ(model_.leaves, 0);
  queue_.runDue();
  EXPECT_EQ(model_.leaves, 1);
}

}  // namespace
}  // namespace brevanta
