#include "ui/entry_view.h"

#include "platform/system_log.h"
#include "text/localized_text.h"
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
    EXPECT_FALSE(view_.detailLabel().isVisible());
  }
  for (Phase quiet : {Phase::idle, Phase::waiting, Phase::connecting, Phase::live, Phase::reconnecting}) {
    setPhase(quiet);
    EXPECT_FALSE(view_.statusLabel().isVisible()) << static_cast<int>(quiet);
  }
}

TEST_F(EntryViewTest, NoAccessShowsTheExplanationTheSettingsButtonAndTheRawText) {
  struct Case {
    std::string detail;
    const char* key;
    bool settings;
  } cases[] = {
      {"microphone permission denied", "access.microphone", true},
      {"camera permission denied", "access.camera", true},
      {"no camera found", "access.noCamera", false},
      {"camera could not be opened: busy", "access.cameraBusy", false},
      {"engine start: pa_context_connect failed", "access.audio", false},
      {"Microphone permission", "phase.noAccess", true},  // case matters for the explanation only
      {"", "phase.noAccess", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    setPhase(Phase::noAccess, c.detail);
    EXPECT_EQ(view_.statusLabel().text(), english(c.key));
    EXPECT_EQ(view_.settingsButton().isVisible(), c.settings);
    EXPECT_EQ(view_.detailLabel().isVisible(), !c.detail.empty());
    if (!c.detail.empty()) {
      EXPECT_EQ(view_.detailLabel().text(), QString::fromStdString(c.detail));
    }
  }
  // The desktop has no privacy pane to open: the button says in the log which device's rights to check.
  struct Tap {
    Tap() {
      setSystemLogTap([this](std::string_view line) {
        std::lock_guard lock(m);
        if (line.starts_with("privacy settings:")) lines.emplace_back(line);
      });
    }
    ~Tap() { setSystemLogTap(nullptr); }
    std::vector<std::string> take() {
      std::lock_guard lock(m);
      return std::exchange(lines, {});
    }
    std::mutex m;
    std::vector<std::string> lines;
  } tap;
  for (const char* device : {"microphone", "camera"}) {
    SCOPED_TRACE(device);
    setPhase(Phase::noAccess, std::string(device) + " permission");
    QTest::mouseClick(&view_.settingsButton(), Qt::LeftButton);
    EXPECT_THAT(tap.take(), ::testing::ElementsAre(::testing::HasSubstr(std::string("no ") + device +
                                                                        " permission to change")));
  }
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
