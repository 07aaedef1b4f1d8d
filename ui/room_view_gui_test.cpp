/*
 * Drives a RoomView over a fake model and checks what its widgets show. A test edits the state
 * through change(), or sets the fake's failure text and calls notify(), then reads the view
 * straight away, so it counts on the view refreshing within that call. Clicks run the other way:
 * the test presses a button and reads the fake's state or counters. Settings go to a file in a
 * temporary directory and deferred work to a queue of the fixture's own, which runs only when a
 * test tells it to.
 */
#include "ui/room_view.h"

#include "../tests/fixtures/child_process.h"
#include "text/localized_text.h"
#include "ui/control_button.h"
#include "ui/fake_desktop_settings.h"
#include "ui/fake_guest_client_model.h"
#include "ui/icons.h"
#include "ui/gui_test_support.h"
#include "ui/mic_meter.h"
#include "ui/picture_view.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace brevanta {
namespace {

using testing::FakeGuestClientModel;
using testing::english;
using testing::guiApp;
using testing::Language;

// Member order matters: settings_ takes its path from dir_, so dir_ comes first, and view_, which
// refers to the model, the queue and the settings, comes last and is destroyed before them.
class RoomViewTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Qt needs its application object before the first widget is built, so this stays ahead of
    // RoomView.
    guiApp();
    model_.change([](GuestClientState& s) { s.phase = Phase::live; });
    view_ = std::make_unique<RoomView>(model_, queue_, settings_);
    // The geometry tests count on this size: the self tile's left edge at 668 is 800 - 12 - 120.
    view_->resize(800, 600);
    // isVisible() is true only if all the parents are shown as well, so without this every check
    // for a visible widget would fail.
    view_->show();
  }
  void change(const std::function<void(GuestClientState&)>& edit) { model_.change(edit); }

  Language english_{"en"};
  testing::TempDir dir_;
  Settings settings_{dir_.path() / "settings.json"};
  FakeGuestClientModel model_;
  MainQueue queue_;
  std::unique_ptr<RoomView> view_;
};

// While live, a seen host picture removes the capsule; until then the media connection decides
// between waiting and connecting. Reconnecting shows its own text whatever the two flags say.
TEST_F(RoomViewTest, StatusCapsuleFollowsPhaseHostPictureAndMediaConnection) {
  struct Case {
    Phase phase;
    bool seen;
    bool media;
    const char* key;  // null: no capsule
  } cases[] = {
      {Phase::waiting, false, false, "phase.waiting"},
      {Phase::connecting, true, true, "phase.connecting"},
      {Phase::live, false, true, "phase.live.wait"},
      {Phase::live, false, false, "phase.connecting"},  // signalling done, no media connection yet
      {Phase::live, true, true, nullptr},
      {Phase::reconnecting, true, true, "phase.reconnecting"},
      {Phase::reconnecting, false, false, "phase.reconnecting"},
      {Phase::idle, false, false, nullptr},
  };
  for (const Case& c : cases) {
    // The model keeps its state from one case to the next, so each case sets all three fields.
    change([&](GuestClientState& s) {
      s.phase = c.phase;
      s.hostPictureSeen = c.seen;
      s.mediaConnected = c.media;
    });
    SCOPED_TRACE(static_cast<int>(c.phase));
    EXPECT_EQ(view_->statusLabel().isVisible(), c.key != nullptr);
    if (c.key) {
      EXPECT_EQ(view_->statusLabel().text(), english(c.key));
      // Centred in the window, and clicks pass through it.
      const QRect capsule = view_->statusLabel().parentWidget()->geometry();
      // The slack covers integer rounding: a rectangle from 0 to 799 has its centre at 399, while
      // width() / 2 gives 400.
      EXPECT_NEAR(capsule.center().x(), view_->width() / 2, 2);
      EXPECT_NEAR(capsule.center().y(), view_->height() / 2, 2);
      EXPECT_TRUE(view_->statusLabel().parentWidget()->testAttribute(Qt::WA_TransparentForMouseEvents));
    }
  }
}

// The buttons repaint with every program picture for as long as the guest is live: each look of a button
// is tinted once, however often it is painted.
TEST_F(RoomViewTest, RepaintsTintNoIconAgain) {
  change([](GuestClientState& s) { s.hostPictureSeen = true; });
  // Queues a new frame, then grab() renders the view and its children at once, without waiting for
  // the event loop.
  const auto paintAll = [&] {
    model_.screen().enqueue(PixelBuffer::create(PixelFormat::NV12, 64, 36));
    view_->grab();
  };
  paintAll();
  change([](GuestClientState& s) { s.micOn = false; });
  paintAll();
  change([](GuestClientState& s) { s.micOn = true; });
  paintAll();
  // Read only after the microphone button was painted both on and off. Read earlier, the first
  // painting of the muted look would count as a new tint.
  const int made = tintedPixmapsMade();
  // Asked for after the count was read, so this pixmap must already exist too, or the check on the
  // count fails. Its cache key then shows whether the same pixmap is still handed out after the
  // loop.
  const qint64 face = tintedPixmap("call-stop-symbolic", QStyle::SP_DialogCloseButton, Qt::white, 20).cacheKey();
  for (int i = 0; i < 200; ++i) {
    // Switches at 0, 50, 100 and 150, so the microphone goes off, on, off, on and both looks come
    // back after the count was read.
    if (i % 50 == 0) change([&](GuestClientState& s) { s.micOn = !s.micOn; });
    paintAll();
  }
  EXPECT_EQ(tintedPixmapsMade(), made);
  EXPECT_EQ(tintedPixmap("call-stop-symbolic", QStyle::SP_DialogCloseButton, Qt::white, 20).cacheKey(), face);
}

TEST_F(RoomViewTest, MicrophoneButtonMutesAndTheMeterAndNoticeFollow) {
  change([](GuestClientState& s) {
    s.micLevel = -20;
    s.micSilent = true;
  });
  EXPECT_FLOAT_EQ(view_->meter().level(), -20);
  EXPECT_TRUE(view_->silentNotice().isVisible());
  EXPECT_EQ(view_->micButton().text(), english("mic.on"));
  EXPECT_FALSE(view_->micButton().highlighted());

  // The test sets neither micLevel nor micSilent again, so the floor reading and the hidden notice
  // must follow from the muting alone.
  QTest::mouseClick(&view_->micButton(), Qt::LeftButton);
  EXPECT_FALSE(model_.state().micOn);
  EXPECT_FLOAT_EQ(view_->meter().level(), -90);                // the meter shows the floor while muted
  EXPECT_FALSE(view_->silentNotice().isVisible());            // and no silent-microphone notice
  EXPECT_EQ(view_->micButton().text(), english("mic.off"));
  EXPECT_EQ(view_->micButton().iconName(), "microphone-disabled-symbolic");
  EXPECT_TRUE(view_->micButton().highlighted());
  EXPECT_EQ(view_->micButton().toolTip(), english("mic.off"));
}

TEST_F(RoomViewTest, SpeakerAndCameraButtonsSwitchThroughTheModel) {
  QTest::mouseClick(&view_->speakersButton(), Qt::LeftButton);
  EXPECT_FALSE(model_.state().speakersOn);
  EXPECT_EQ(view_->speakersButton().text(), english("speakers.off"));
  EXPECT_TRUE(view_->speakersButton().highlighted());

  QTest::mouseClick(&view_->cameraButton(), Qt::LeftButton);
  EXPECT_FALSE(model_.state().camOn);
  EXPECT_EQ(view_->cameraButton().text(), english("cam.off"));
  EXPECT_TRUE(view_->cameraButton().highlighted());
  EXPECT_TRUE(view_->selfView().isVisible());  // the tile stays, dimmed to a quarter
  EXPECT_DOUBLE_EQ(view_->selfView().opacity(), 0.25);
  // The opacity is read right after each click without spinning the event loop, so a camera switch
  // has to set it in one step, unlike the fade when the tile is hidden.
  QTest::mouseClick(&view_->cameraButton(), Qt::LeftButton);
  EXPECT_DOUBLE_EQ(view_->selfView().opacity(), 1.0);
}

TEST_F(RoomViewTest, MissingCameraRetriesInsteadOfSwitchingAndExplainsItselfInTheUsersLanguage) {
  testing::FakeDesktopSettings gnome;
  // failure is a plain member, and setting it tells the view nothing; the change() that follows
  // makes the view read it. The label must show the localized text for this failure, not the raw
  // string.
  model_.failure = "camera permission denied for /dev/video0";
  change([](GuestClientState& s) { s.cameraMissing = true; });
  EXPECT_FALSE(view_->selfView().isVisible());
  EXPECT_FALSE(view_->selfButton().isVisible());
  EXPECT_TRUE(view_->cameraNotice().isVisible());
  EXPECT_EQ(view_->cameraFailureLabel().text(), english("access.camera"));
  // The device's rights come from the video group or the seat: no settings pane gives them.
  EXPECT_FALSE(view_->cameraSettingsButton().isVisible());
  EXPECT_EQ(view_->cameraButton().text(), english("cam.retry"));
  // With the camera missing the same button asks for a retry: the counter goes up and camOn stays
  // as it was.
  QTest::mouseClick(&view_->cameraButton(), Qt::LeftButton);
  EXPECT_EQ(model_.cameraRetries, 1);
  EXPECT_TRUE(model_.state().camOn);

  {
    // The language changes while the view is open, and notify() alone must bring the new text, so
    // texts are looked up on each refresh. The expected text names "tr" because english() would
    // not fit here.
    Language turkish("tr");
    model_.failure = "no camera found";
    model_.notify();
    EXPECT_TRUE(view_->cameraFailureLabel().isVisible());
    EXPECT_EQ(view_->cameraFailureLabel().text(), QString::fromStdString(localizedText("access.noCamera", "tr")));
    EXPECT_FALSE(view_->cameraSettingsButton().isVisible());
  }
  model_.failure.clear();
  model_.notify();
  EXPECT_FALSE(view_->cameraFailureLabel().isVisible());
}

TEST_F(RoomViewTest, SettingsButtonsAreOfferedOnlyWhereTheDesktopHasThePane) {
  model_.failure = "camera permission denied for /dev/video0";
  change([](GuestClientState& s) {
    s.cameraMissing = true;
    s.systemAudioNeeded = true;
  });
  EXPECT_FALSE(view_->cameraSettingsButton().isVisible());
  EXPECT_FALSE(view_->allowButton().isVisible());
  // The desktop changes after the view was built, so whether a button is offered has to be worked
  // out again on refresh, not once in the constructor.
  testing::FakeDesktopSettings kde("KDE", "systemsettings");
  model_.notify();
  EXPECT_FALSE(view_->cameraSettingsButton().isVisible());  // KDE has no camera pane
  EXPECT_TRUE(view_->allowButton().isVisible());
}

TEST_F(RoomViewTest, SystemAudioNoticeOpensTheSoundSettingsAndStaysUntilTheModelClearsIt) {
  testing::FakeDesktopSettings pavucontrol("XFCE", "pavucontrol");
  EXPECT_FALSE(view_->systemAudioNotice().isVisible());
  change([](GuestClientState& s) { s.systemAudioNeeded = true; });
  EXPECT_TRUE(view_->systemAudioNotice().isVisible());
  EXPECT_EQ(view_->allowButton().text(), english("sysaudio.allow"));
  QTest::mouseClick(&view_->allowButton(), Qt::LeftButton);
  // The whole log is compared, so the click must launch the tool exactly once with this argument.
  EXPECT_EQ(pavucontrol.calls(), "--tab=3\n");  // the output devices
  EXPECT_TRUE(view_->systemAudioNotice().isVisible());
  change([](GuestClientState& s) { s.systemAudioNeeded = false; });
  EXPECT_FALSE(view_->systemAudioNotice().isVisible());
}

// A guest who never got in has no connection to lose: the capsule says why the studio cannot be reached.
TEST_F(RoomViewTest, UnreachableStudioIsToldApartFromALostConnection) {
  const std::pair<ServiceTrouble, const char*> cases[] = {
      {ServiceTrouble::noAnswer, "phase.unreachable.noAnswer"},
      {ServiceTrouble::certificate, "phase.unreachable.certificate"},
      {ServiceTrouble::serverFailed, "phase.unreachable.server"},
      {ServiceTrouble::none, "phase.reconnecting"},
  };
  // The phase stays reconnecting throughout, so only the trouble picks the text; none falls back
  // to the plain reconnecting one.
  for (const auto& [trouble, key] : cases) {
    // Lambdas cannot capture a structured binding by name before C++20, hence the copy under the
    // same name.
    change([trouble = trouble](GuestClientState& s) {
      s.phase = Phase::reconnecting;
      s.unreachable = trouble;
    });
    EXPECT_EQ(view_->statusLabel().text(), english(key));
  }
}

TEST_F(RoomViewTest, TheButtonRowTucksUnderTheDeviceRowAndTheSilentNoticeIsPaddedByTen) {
  // A layout gives no room to a hidden widget, so the notice must be showing before its padding is
  // measured.
  change([](GuestClientState& s) { s.micSilent = true; });
  QWidget* deviceRow = view_->meter().parentWidget();
  QWidget* buttonRow = view_->leaveButton().parentWidget();
  // QRect::bottom() is the last row inside, so + 1 is the first row below and - 2 the overlap: a
  // device row with its bottom at 531 puts the button row at 530.
  EXPECT_EQ(buttonRow->geometry().top(), deviceRow->geometry().bottom() + 1 - 2);
  const QWidget* silentText = view_->silentNotice().findChild<QLabel*>();
  ASSERT_NE(silentText, nullptr);
  EXPECT_EQ(silentText->geometry().left(), 10);
  // right() is also inclusive: in a notice 200 wide, a text from 10 to 189 leaves 200 - 189 - 1 =
  // 10.
  EXPECT_EQ(view_->silentNotice().width() - silentText->geometry().right() - 1, 10);
}

TEST_F(RoomViewTest, SelfTileSitsTopRightAndItsChoiceIsKept) {
  EXPECT_TRUE(view_->selfView().isVisible());
  EXPECT_EQ(view_->selfView().geometry(), QRect(800 - 12 - 120, 12, 120, 160));
  QTest::mouseClick(&view_->selfView(), Qt::LeftButton);  // a click on the tile hides it, fading out
  EXPECT_EQ(view_->selfButton().text(), english("self.show"));
  EXPECT_TRUE(view_->selfView().isVisible());
  // The fade needs the event loop to run, and the tile is hidden only when it ends; the button's
  // text has changed already.
  EXPECT_TRUE(testing::spinUntil([&] { return !view_->selfView().isVisible(); }));
  EXPECT_EQ(view_->selfButton().text(), english("self.show"));
  EXPECT_TRUE(view_->selfButton().highlighted());

  // The choice survives a new screen (and a restart: it is a stored setting).
  RoomView again(model_, queue_, settings_);
  again.show();
  EXPECT_FALSE(again.selfView().isVisible());
  QTest::mouseClick(&again.selfButton(), Qt::LeftButton);
  EXPECT_TRUE(again.selfView().isVisible());  // at once, fading in
  // Opens the file afresh, so the choice must have reached the disk and not just the settings_
  // object. It is true again because of the click on the second view.
  EXPECT_TRUE(Settings(dir_.path() / "settings.json").boolean(RoomView::kShowSelfKey));
}

TEST_F(RoomViewTest, LeaveIsCalledOnTheNextTurnOfTheQueue) {
  QTest::mouseClick(&view_->leaveButton(), Qt::LeftButton);
  // The click only queues the leave, so the button's handler has returned before the model is
  // called.
  EXPECT_EQ(model_.leaves, 0);
  queue_.runDue();
  EXPECT_EQ(model_.leaves, 1);
  EXPECT_TRUE(view_->leaveButton().destructive());
}

TEST_F(RoomViewTest, FullScreenTogglesTheShownWindowOnly) {
  QTest::mouseClick(&view_->fullScreenButton(), Qt::LeftButton);
  EXPECT_TRUE(view_->isFullScreen());
  QTest::mouseClick(&view_->fullScreenButton(), Qt::LeftButton);
  EXPECT_FALSE(view_->isFullScreen());
  RoomView hidden(model_, queue_, settings_);
  // click() triggers the button in code, which works although this view was never shown.
  hidden.fullScreenButton().click();  // no shown window: nothing happens
  EXPECT_FALSE(hidden.isFullScreen());
}

TEST_F(RoomViewTest, TheProgramFillsTheScreenBehindEverything) {
  EXPECT_EQ(view_->programView().geometry(), view_->rect());
  view_->resize(480, 360);
  // Qt sends a visible widget its resize event within resize(), so the new geometry can be read at
  // once.
  EXPECT_EQ(view_->programView().geometry(), QRect(0, 0, 480, 360));
  EXPECT_EQ(view_->selfView().geometry(), QRect(480 - 132, 12, 120, 160));
}

}  // namespace
}  // namespace brevanta
