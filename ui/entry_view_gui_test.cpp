#include "ui/entry_view.h"

#include "text/localized_text.h"
#include "ui/fake_desktop_settings.h"
#include "ui/fake_guest_client_model.h"
#include "ui/gui_test_support.h"
#include "ui/invite_paste.h"

#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace brevanta {
namespace {

using testing::FakeGuestClientModel;
using testing::english;
using testing::guiApp;
using testing::Language;

class EntryViewTest : public ::testing::Test {
protected:
  void SetUp() override {
    guiApp();
    view_.resize(520, 760);
    view_.show();
  }
  void setPhase(Phase phase, std::string detail = "") {
    model_.change([&](GuestClientState& s) {
      s.phase = phase;
      s.noAccessDetail = detail;
    });
  }
  testing::WithGuiApp app_;
  Language english_{"en"};
  FakeGuestClientModel model_;
  MainQueue queue_;
  EntryView view_{model_, queue_};
};

TEST_F(EntryViewTest, JoinIsEnabledByAnyCodeTextAndJoinsOnTheNextTurnOfTheQueue) {
  EXPECT_FALSE(view_.joinButton().isEnabled());  // empty
  QTest::keyClicks(&view_.codeField(), "   ");
  EXPECT_FALSE(view_.joinButton().isEnabled());  // blanks only
  view_.codeField().clear();
  QTest::keyClicks(&view_.codeField(), "abc");
  EXPECT_TRUE(view_.joinButton().isEnabled());  // not a code's form, but the web service decides
  view_.setCode("  https://studio.example/join/ABCDEFGH  ");
  view_.nameField().setText(QString::fromUtf8("Ayşe"));

  QTest::mouseClick(&view_.joinButton(), Qt::LeftButton);
  EXPECT_TRUE(model_.joins.empty());  // not from inside the button's action
  // Texts changed after the press are not what joins.
  view_.setName("Someone else");
  queue_.runDue();
  ASSERT_EQ(model_.joins.size(), 1u);
  EXPECT_EQ(model_.joins[0].first, "  https://studio.example/join/ABCDEFGH  ");
  EXPECT_EQ(model_.joins[0].second, "Ayşe");
}

TEST_F(EntryViewTest, EveryEndedReasonIsExplainedInRed) {
  const std::pair<Phase, const char*> ended[] = {
      {Phase::denied, "phase.denied"}, {Phase::banned, "phase.banned"},     {Phase::kicked, "phase.kicked"},
      {Phase::closed, "phase.closed"}, {Phase::notFound, "phase.notFound"}, {Phase::busy, "phase.busy"},
      {Phase::failed, "phase.failed"},
  };
  for (const auto& [phase, key] : ended) {
    setPhase(phase);
    EXPECT_TRUE(view_.statusLabel().isVisible()) << key;
    EXPECT_EQ(view_.statusLabel().text(), english(key));
    EXPECT_EQ(view_.statusLabel().palette().color(QPalette::WindowText), alertColour());
    EXPECT_FALSE(view_.settingsButton().isVisible());
  }
  for (Phase quiet : {Phase::idle, Phase::waiting, Phase::connecting, Phase::live, Phase::reconnecting}) {
    setPhase(quiet);
    EXPECT_FALSE(view_.statusLabel().isVisible()) << static_cast<int>(quiet);
  }
}

// The engine's and the camera's own failure texts are English and technical: the screen shows only the
// table's explanation, in the user's language, and a way into the desktop's settings where it has one.
TEST_F(EntryViewTest, NoAccessIsExplainedInTheUsersLanguageWithTheDesktopsSettingsWhereKnown) {
  struct Case {
    std::string detail;
    const char* key;
    const char* pane;  // what the button opens on GNOME; null: no button
  } cases[] = {
      {"microphone permission denied", "access.microphone", "sound"},
      {"camera permission denied", "access.camera", nullptr},  // no desktop's settings grant a device's rights
      {"no camera found", "access.noCamera", nullptr},
      {"camera could not be opened: busy", "access.cameraBusy", nullptr},
      {"engine start: connection to the sound server refused", "access.audio", nullptr},
      {"Microphone permission", "phase.noAccess", nullptr},  // case matters: not the microphone's pane
      {"", "phase.noAccess", nullptr},
  };
  for (const char* language : {"en", "tr"}) {
    Language shown(language);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(language) + ": " + c.detail);
      setPhase(Phase::idle);
      setPhase(Phase::noAccess, c.detail);
      EXPECT_EQ(view_.statusLabel().text(), QString::fromStdString(localizedText(c.key, language)));
      // Nothing on the screen repeats the raw failure text.
      for (QLabel* label : view_.findChildren<QLabel*>()) {
        if (!c.detail.empty() && label->isVisible()) {
          EXPECT_FALSE(label->text().contains(QString::fromStdString(c.detail)));
        }
      }
      // No known settings program: only the text says what to do.
      EXPECT_FALSE(view_.settingsButton().isVisible());
      {
        testing::FakeDesktopSettings gnome;
        model_.notify();
        EXPECT_EQ(view_.settingsButton().isVisible(), c.pane != nullptr);
        if (c.pane && std::string(language) == "en") {
          QTest::mouseClick(&view_.settingsButton(), Qt::LeftButton);
          EXPECT_EQ(gnome.calls(), std::string(c.pane) + "\n");
        }
      }
      model_.notify();
    }
  }
  testing::FakeDesktopSettings pavucontrol("XFCE", "pavucontrol");
  setPhase(Phase::noAccess, "camera permission denied");
  EXPECT_FALSE(view_.settingsButton().isVisible());
  setPhase(Phase::noAccess, "microphone permission denied");
  EXPECT_TRUE(view_.settingsButton().isVisible());
  QTest::mouseClick(&view_.settingsButton(), Qt::LeftButton);
  EXPECT_EQ(pavucontrol.calls(), "--tab=4\n");
}

// The red line speaks of the last session; once the guest edits the code or opens a new link, it is gone
// until a session ends again.
TEST_F(EntryViewTest, TheEndedReasonClearsWhenTheCodeChangesOrALinkArrives) {
  setPhase(Phase::notFound);
  ASSERT_TRUE(view_.statusLabel().isVisible());
  QTest::keyClicks(&view_.codeField(), "X");
  EXPECT_FALSE(view_.statusLabel().isVisible());
  model_.notify();  // a change elsewhere in the model does not bring it back
  EXPECT_FALSE(view_.statusLabel().isVisible());

  setPhase(Phase::connecting);
  setPhase(Phase::denied);
  ASSERT_TRUE(view_.statusLabel().isVisible());
  view_.setCode(view_.code());  // the same link opened again is still a new link
  EXPECT_FALSE(view_.statusLabel().isVisible());

  setPhase(Phase::connecting);
  setPhase(Phase::noAccess, "microphone permission denied");
  testing::FakeDesktopSettings gnome;
  model_.notify();
  ASSERT_TRUE(view_.settingsButton().isVisible());
  view_.setCode("ABCDEFGH");
  EXPECT_FALSE(view_.statusLabel().isVisible());
  EXPECT_FALSE(view_.settingsButton().isVisible());
  // Editing the name is not moving on from that session.
  setPhase(Phase::connecting);
  setPhase(Phase::busy);
  QTest::keyClicks(&view_.nameField(), "Ann");
  EXPECT_TRUE(view_.statusLabel().isVisible());
}

TEST(InvitePaste, TheFirstTextWithACodeWins) {
  EXPECT_EQ(acceptPasted({"hello", "https://studio.example/join/abcd-2345-EFGH?x=1"}), "abcd-2345-EFGH");
  EXPECT_EQ(acceptPasted({" ABCDEFGH "}), "ABCDEFGH");
  EXPECT_EQ(acceptPasted({"ABCDEFG"}), std::nullopt);  // seven letters is not a code
  EXPECT_EQ(acceptPasted({"ABCDEFGH", "https://studio.example/join/ZZZZZZZZ"}), "ABCDEFGH");
  EXPECT_EQ(acceptPasted({}), std::nullopt);
}

TEST_F(EntryViewTest, ThePasteButtonPutsOnlyARecognisedCodeIntoTheField) {
  QClipboard* clipboard = QApplication::clipboard();
  view_.setCode("keep");
  clipboard->setText("not a code");
  view_.pasteButton().click();
  EXPECT_EQ(view_.code(), "keep");
  clipboard->setText("Join me: https://studio.example/join/QWERTYUI");
  view_.pasteButton().click();
  EXPECT_EQ(view_.code(), "QWERTYUI");
  clipboard->clear();
  view_.pasteButton().click();
  EXPECT_EQ(view_.code(), "QWERTYUI");
}

TEST_F(EntryViewTest, AnEnormousPasteIsCutToTheFieldLimitAsWholeCharacters) {
  // A document pasted into the field: the field keeps a few KiB, and the join carries valid UTF-8.
  QString huge = QString(kEntryFieldLimit - 1, QChar('a')) + QString::fromUtf8("😀") + QString(1 << 20, 'b');
  QApplication::clipboard()->setText(huge);
  view_.codeField().setFocus();
  view_.codeField().paste();
  EXPECT_LE(view_.code().size(), kEntryFieldLimit);
  view_.join();
  queue_.runDue();
  ASSERT_EQ(model_.joins.size(), 1u);
  const std::string& code = model_.joins[0].first;
  EXPECT_LE(code.size(), static_cast<size_t>(kEntryFieldLimit));
  EXPECT_EQ(code, std::string(kEntryFieldLimit - 1, 'a'));  // the cut emoji's half is dropped, not mangled

  // The paste button looks only at the limit's worth of a huge clipboard.
  QApplication::clipboard()->setText(QString(1 << 20, ' ') + "https://studio.example/join/ABCDEFGH");
  view_.setCode("");
  view_.pasteButton().click();
  EXPECT_EQ(view_.code(), "");
}

TEST(FieldText, CutsWithoutSplittingCharacters) {
  EXPECT_EQ(fieldUtf8(QString::fromUtf8("çay"), 2), "ça");
  EXPECT_EQ(fieldUtf8(QString::fromUtf8("a😀"), 2), "a");
  EXPECT_EQ(fieldUtf8(QString::fromUtf8("a😀"), 3), "a😀");
}

TEST_F(EntryViewTest, TextsFollowTheLanguage) {
  Language turkish("tr");
  setPhase(Phase::busy);
  EXPECT_EQ(view_.statusLabel().text(), QString::fromStdString(localizedText("phase.busy", "tr")));
  EXPECT_EQ(view_.joinButton().text(), QString::fromStdString(localizedText("join", "tr")));
}

}  // namespace
}  // namespace brevanta
