/*
 * Checks how the settings screen formats rates, builds its legal links and follows the speed test.
 * The first two tests call plain functions; the rest share a fixture in which a real view sits on
 * a fake model. Starting a test in the view shows up in the model's speedTests count, and
 * model_.change edits the state, after which the widgets are read straight away. Steps inside a
 * test build on the state left by earlier ones, so their order matters.
 */
#include "ui/settings_view.h"

#include "text/localized_text.h"
#include "ui/fake_guest_client_model.h"
#include "ui/gui_test_support.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace brevanta {
namespace {

using testing::FakeGuestClientModel;
using testing::english;
using testing::guiApp;
using testing::Language;

TEST(RateText, MegabitsWithOneDecimalElseWholeKilobits) {
  // The unit follows the rate before rounding: 999'999 is below a million, so it stays in kilobits
  // and rounds up to "1000 kbps", while 1'000'000 gives "1.0 Mbps".
  const std::pair<double, const char*> cases[] = {
      {12'345'678, "12.3 Mbps"}, {999'999, "1000 kbps"}, {0, "0 kbps"},
      {2'500'000, "2.5 Mbps"},   {850'000, "850 kbps"},  {1'000'000, "1.0 Mbps"},
  };
  for (const auto& [rate, text] : cases) EXPECT_EQ(rateText(rate), text) << rate;
}

TEST(LegalLinks, OnlyHttpsPagesAndPlainMailAddressesMakeLinks) {
  EXPECT_EQ(websitePage("https://brevanta.example", "/privacy").toString(), "https://brevanta.example/privacy");
  // A trailing slash on the site address must not double up with the one that starts the page
  // path.
  EXPECT_EQ(websitePage("https://brevanta.example/", "/terms").toString(), "https://brevanta.example/terms");
  // Refusal is an empty URL. Besides other schemes, a missing host, user details and a query are
  // refused too.
  for (const char* bad : {"http://brevanta.example", "ftp://x.example", "brevanta.example", "", "https://",
                          "https://user:pw@brevanta.example", "https://x.example/?a=b", "javascript:alert(1)"})
    EXPECT_TRUE(websitePage(bad, "/privacy").isEmpty()) << bad;
  EXPECT_EQ(supportMail("support@brevanta.example").toString(), "mailto:support@brevanta.example");
  // A "?" could add mail headers such as bcc, and a comma a second recipient, so neither may pass.
  for (const char* bad : {"", "support", "@x.example", "a@b.example?bcc=all@x.example", "a b@x.example",
                          "a@x.example,b@y.example", "a@-x.example", "mailto:a@x.example"})
    EXPECT_TRUE(supportMail(bad).isEmpty()) << bad;
  // The addresses this program was built with are valid ones.
  const LegalLinks built = LegalLinks::built();
  EXPECT_FALSE(built.privacy.isEmpty());
  EXPECT_FALSE(built.terms.isEmpty());
  EXPECT_FALSE(built.support.isEmpty());
}

// Members are built in declaration order: the application must exist before any widget, and view_
// takes model_, so it stays last and is destroyed first.
class SettingsViewTest : public ::testing::Test {
protected:
  void SetUp() override {
    guiApp();
    // Qt reports a child widget as visible only once its window is shown, so the isVisible checks
    // need this.
    view_.show();
  }
  testing::WithGuiApp app_;
  Language english_{"en"};
  FakeGuestClientModel model_;
  GuestSettingsView view_{model_, LegalLinks::fromAddresses("https://brevanta.example", "help@brevanta.example")};
};

TEST_F(SettingsViewTest, IdleRunningResultAndError) {
  // Idle, no reading yet.
  EXPECT_TRUE(view_.noneLabel().isVisible());
  EXPECT_EQ(view_.noneLabel().text(), english("settings.speedtest.none"));
  EXPECT_FALSE(view_.timeLabel().isVisible());
  EXPECT_TRUE(view_.runButton().isEnabled());
  EXPECT_EQ(view_.runButton().text(), english("settings.speedtest.run"));
  EXPECT_FALSE(view_.progress().isVisible());
  EXPECT_FALSE(view_.errorLabel().isVisible());

  // Two quick presses start one test.
  QTest::mouseClick(&view_.runButton(), Qt::LeftButton);
  // Called directly because Qt ignores clicks on a disabled button; the count of one shows that a
  // repeated start is refused without the button's help.
  view_.startSpeedTest();
  EXPECT_EQ(model_.speedTests, 1);
  EXPECT_FALSE(view_.runButton().isEnabled());
  EXPECT_EQ(view_.runButton().text(), english("settings.speedtest.running"));
  EXPECT_TRUE(view_.progress().isVisible());

  // The result.
  model_.change([](GuestClientState& s) {
    s.speedTestRunning = false;
    // Upload comes first, then download, as the two label checks below confirm.
    s.speedTestReading = GuestSpeedTest{2'500'000, 850'000, std::chrono::system_clock::now()};
  });
  EXPECT_TRUE(view_.runButton().isEnabled());
  EXPECT_FALSE(view_.noneLabel().isVisible());
  EXPECT_EQ(view_.uploadLabel().text(), "2.5 Mbps");
  EXPECT_EQ(view_.downloadLabel().text(), "850 kbps");
  EXPECT_FALSE(view_.timeLabel().text().isEmpty());

  // A failure shows its text in red and keeps the previous reading; the next start clears it.
  model_.change([](GuestClientState& s) { s.speedTestError = localizedText("settings.speedtest.failed", "en"); });
  EXPECT_TRUE(view_.errorLabel().isVisible());
  EXPECT_EQ(view_.errorLabel().text(), english("settings.speedtest.failed"));
  EXPECT_EQ(view_.errorLabel().palette().color(QPalette::WindowText), alertColour());
  EXPECT_EQ(view_.uploadLabel().text(), "2.5 Mbps");
  view_.startSpeedTest();
  EXPECT_FALSE(view_.errorLabel().isVisible());
}

TEST_F(SettingsViewTest, LegalLinksCarryTheirAddresses) {
  // The target is read from the button's "url" property, so nothing has to be opened.
  EXPECT_EQ(view_.privacyLink().property("url").toUrl().toString(), "https://brevanta.example/privacy");
  EXPECT_EQ(view_.termsLink().property("url").toUrl().toString(), "https://brevanta.example/terms");
  EXPECT_EQ(view_.supportLink().property("url").toUrl().toString(), "mailto:help@brevanta.example");
  for (QPushButton* link : {&view_.privacyLink(), &view_.termsLink(), &view_.supportLink()})
    EXPECT_TRUE(link->isEnabled());

  // One bad site address disables both page links; the buttons keep their text.
  GuestSettingsView bad(model_, LegalLinks::fromAddresses("http://brevanta.example", "help@x.example?cc=y@z"));
  EXPECT_FALSE(bad.privacyLink().isEnabled());
  EXPECT_FALSE(bad.termsLink().isEnabled());
  EXPECT_FALSE(bad.supportLink().isEnabled());
  EXPECT_EQ(bad.privacyLink().text(), english("settings.privacy"));
}

TEST_F(SettingsViewTest, DoneAndEscapeClose) {
  QTest::mouseClick(&view_.doneButton(), Qt::LeftButton);
  EXPECT_FALSE(view_.isVisible());
  // Shown again so that Escape has an open window to close; otherwise the last visibility check
  // would pass by itself.
  view_.show();
  QTest::keyClick(&view_, Qt::Key_Escape);
  EXPECT_FALSE(view_.isVisible());
  EXPECT_EQ(model_.speedTests, 0);
}

}  // namespace
}  // namespace brevanta
