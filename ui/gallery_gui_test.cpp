// Renders every state of every screen to PNG in English and Turkish (into the build tree's ui/gallery),
// and checks in each that no text is cut off and that widgets laid out side by side do not overlap.
#include "text/localized_text.h"
#include "ui/content_view.h"
#include "ui/control_button.h"
#include "ui/device_picker.h"
#include "ui/entry_view.h"
#include "ui/fake_desktop_settings.h"
#include "ui/fake_guest_client_model.h"
#include "ui/gui_test_support.h"
#include "ui/mic_meter.h"
#include "ui/picture_view.h"
#include "ui/room_view.h"
#include "ui/settings_view.h"
#include "../tests/fixtures/child_process.h"

#include <QAbstractButton>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <climits>
#include <limits>

namespace brevanta {
namespace {

using testing::FakeGuestClientModel;
using testing::guiApp;
using testing::Language;
using testing::spin;
using testing::testPicture;

// Each test builds a view on the fake model, moves the model from state to state and calls shoot()
// after each step. shoot() shows the widget, lets the event loop run, measures the geometry and
// then saves the picture. The checks are expectations, not assertions, so a failing state is still
// saved and the remaining ones still run. A view mostly lives through its whole test, so whatever
// one step sets stays set until a later step undoes it, and the order of the steps matters.
std::string describe(const QWidget& w) {
  QString text;
  if (auto* label = qobject_cast<const QLabel*>(&w)) text = label->text();
  if (auto* button = qobject_cast<const QAbstractButton*>(&w)) text = button->text();
  // The text is cut to 40 characters to keep failure messages short; a widget that is neither a
  // label nor a button gets empty quotes.
  return (w.metaObject()->className() + QStringLiteral(" \"") + text.left(40) + "\"").toStdString();
}

// Searches nested layouts too, because their widgets are still children of the widget that owns
// the outermost layout. It does not look inside the widgets it meets: those are checked as parents
// of their own.
bool layoutHolds(const QLayout* layout, const QWidget* child) {
  if (!layout) return false;
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (item->widget() == child) return true;
    if (item->layout() && layoutHolds(item->layout(), child)) return true;
  }
  return false;
}

// Every shown text fits the rectangle it is drawn in.
void expectTextsFit(QWidget& top, const std::string& shot) {
  for (QLabel* label : top.findChildren<QLabel*>()) {
    // Visibility is asked relative to `top`, so pages and notices hidden inside it are skipped
    // whatever the state of the window itself.
    if (!label->isVisibleTo(&top) || label->text().isEmpty()) continue;
    const QRect box = label->contentsRect();
    const QFontMetrics fm(label->font());
    if (label->wordWrap()) {
      // The text is wrapped to the box's width with unlimited height, which gives the height it
      // really needs. Three lines of 15 pixels need 45 and fail in a box 30 high. A single word
      // that cannot wrap makes the returned width larger than the box.
      const QRect needed = fm.boundingRect(QRect(0, 0, box.width(), INT_MAX), Qt::TextWordWrap | (label->alignment() & Qt::AlignHorizontal_Mask),
                                           label->text());
      EXPECT_LE(needed.height(), box.height()) << shot << ": " << describe(*label) << " is cut at the bottom";
      EXPECT_LE(needed.width(), box.width()) << shot << ": " << describe(*label) << " has a word wider than its box";
    } else {
      EXPECT_LE(fm.horizontalAdvance(label->text()), box.width()) << shot << ": " << describe(*label) << " is cut";
      EXPECT_LE(fm.height(), box.height()) << shot << ": " << describe(*label);
    }
    // And the label itself lies inside what its parent shows.
    if (label->parentWidget()) {
      // Both rectangles are in the parent's coordinates. Only the direct parent is asked, so a
      // label scrolled out of sight further up does not fail.
      EXPECT_TRUE(label->parentWidget()->rect().contains(label->geometry()))
          << shot << ": " << describe(*label) << " reaches outside its parent";
    }
  }
  for (QPushButton* button : top.findChildren<QPushButton*>()) {
    if (!button->isVisibleTo(&top) || button->text().isEmpty()) continue;
    // With an icon 16 wide and a text 60 wide, 20 goes to the icon and its gap and 8 to the
    // margin, so the button must be at least 88 wide.
    const int icon = button->icon().isNull() ? 0 : button->iconSize().width() + 4;
    const int needed = QFontMetrics(button->font()).horizontalAdvance(button->text()) + icon + 8;
    EXPECT_LE(needed, button->width()) << shot << ": " << describe(*button) << " is cut";
  }
  for (QLineEdit* field : top.findChildren<QLineEdit*>()) {
    if (!field->isVisibleTo(&top)) continue;
    // Typed text scrolls inside its field by design; the placeholder must fit.
    if (!field->text().isEmpty()) continue;
    const QString shown = field->placeholderText();
    // 36 pixels of the width are not counted as room for the text: a field 200 wide must hold its
    // placeholder in 164.
    EXPECT_LE(QFontMetrics(field->font()).horizontalAdvance(shown), field->width() - 12 - 24)
        << shot << ": field text \"" << shown.toStdString() << "\" is cut";
  }
}

// Widgets that a layout places side by side or one above the other never overlap.
void expectNoOverlap(QWidget& top, const std::string& shot) {
  // findChildren() leaves out the widget it is called on, so `top` is added by hand; otherwise its
  // own layout would go unchecked.
  QList<QWidget*> parents = top.findChildren<QWidget*>();
  parents.prepend(&top);
  for (QWidget* parent : parents) {
    // Children of a widget without a layout are not compared here; the room's hand-placed layers
    // have their own check below.
    if (!parent->layout() || !parent->isVisibleTo(&top)) continue;
    QList<QWidget*> laid;
    for (QObject* child : parent->children()) {
      auto* w = qobject_cast<QWidget*>(child);
      // Menus and other windows are children too, but their geometry is in screen coordinates.
      // Children the layout does not hold are placed by hand and may lie over others on purpose.
      if (w && !w->isWindow() && w->isVisibleTo(&top) && layoutHolds(parent->layout(), w)) laid.append(w);
    }
    // A widget may reach over the next one by the few pixels it declares, and no further.
    auto allowed = [](const QWidget& a, const QWidget& b) {
      // A widget without the property reads as 0 and may not overlap at all.
      const int by = a.property(kOverlapsNextProperty).toInt();
      // bottom() is the last row inside the rectangle. If `a` ends at row 49 and `b` starts at row
      // 46, they share 4 rows: a declared 4 passes (49 < 50), a declared 3 does not (49 < 49).
      return by > 0 && a.geometry().bottom() < b.geometry().top() + by;
    };
    // Pairs follow the order of children(), not that of the layout, and only the earlier widget's
    // declared overlap counts.
    for (int i = 0; i < laid.size(); ++i)
      for (int j = i + 1; j < laid.size(); ++j)
        EXPECT_TRUE(!laid[i]->geometry().intersects(laid[j]->geometry()) || allowed(*laid[i], *laid[j]))
            << shot << ": " << describe(*laid[i]) << " overlaps " << describe(*laid[j]);
  }
}

// The room screen's layers are placed by hand: the capsule, the self tile and the bottom overlay keep clear
// of each other.
void expectRoomLayersApart(RoomView& room, const std::string& shot) {
  // The layers are reached from widgets the room exposes: the capsule is the status label's
  // parent, the overlay is two levels above the Leave button. Changing that nesting in the room
  // changes what is compared here.
  QWidget* capsule = room.statusLabel().parentWidget();
  QWidget* overlay = room.leaveButton().parentWidget()->parentWidget();
  QWidget* self = &room.selfView();
  // The overlay must stand second in its pairs, since only the second box is narrowed to its
  // contents below.
  const std::pair<QWidget*, QWidget*> pairs[] = {{capsule, overlay}, {self, overlay}, {capsule, self}};
  for (const auto& [a, b] : pairs) {
    if (!a->isVisibleTo(&room) || !b->isVisibleTo(&room)) continue;
    // The overlay's own box is wider than what it paints; compare with what it holds.
    QRect bBox = b->geometry();
    if (b == overlay) {
      // Starts empty and grows by each visible direct child, moved from the overlay's coordinates
      // into those of its parent, where the other layers are measured. With no visible child it
      // stays empty and intersects nothing.
      bBox = QRect();
      for (QWidget* child : overlay->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (child->isVisibleTo(&room)) bBox |= child->geometry().translated(overlay->pos());
    }
    EXPECT_FALSE(a->geometry().intersects(bBox)) << shot << ": room layers overlap";
  }
}

// The parameter is the language code, which also names the folder the pictures go to.
class Gallery : public ::testing::TestWithParam<const char*> {
protected:
  void SetUp() override {
    guiApp();
    // Set before the test body runs, so views built there and texts looked up there, such as the
    // default microphone's name, are already in this language.
    language_ = std::make_unique<Language>(GetParam());
    dir_ = QString(BREVANTA_GALLERY_DIR) + "/" + GetParam();
    QDir().mkpath(dir_);
  }

  // Lays out, checks and saves one state.
  void shoot(QWidget& widget, const std::string& name, QSize size = {}) {
    // Without a size the argument is an invalid QSize and the widget keeps the size its layout
    // asks for.
    if (size.isValid()) widget.resize(size);
    widget.show();
    spin(120);  // queued pictures and the meter's short animation
    const std::string shot = std::string(GetParam()) + "/" + name;
    // Measured only after the widget was shown and the events ran; before that, the layouts may
    // not have given the children their final places.
    expectTextsFit(widget, shot);
    expectNoOverlap(widget, shot);
    if (auto* room = qobject_cast<RoomView*>(&widget)) expectRoomLayersApart(*room, shot);
    const QString file = dir_ + "/" + QString::fromStdString(name) + ".png";
    // Names must be unique across all the tests of a language, as they share one folder and a
    // second picture of the same name replaces the first.
    EXPECT_TRUE(widget.grab().save(file)) << file.toStdString();
    ++shots_;
  }

  std::unique_ptr<Language> language_;
  QString dir_;
  int shots_ = 0;
  FakeGuestClientModel model_;
  MainQueue queue_;
};

TEST_P(Gallery, EntryScreen) {
  EntryView view(model_, queue_);
  const QSize size(520, 820);
  shoot(view, "entry-empty", size);
  view.setName("Ayşe Yılmaz");
  view.setCode("https://studio.brevanta.example/join/abcd-2345-EFGH");
  shoot(view, "entry-typing", size);
  model_.change([](GuestClientState& s) { s.phase = Phase::connecting; });
  shoot(view, "entry-joining", size);
  model_.change([](GuestClientState& s) { s.phase = Phase::waiting; });
  shoot(view, "entry-waiting", size);
  const std::pair<Phase, const char*> ended[] = {
      {Phase::denied, "denied"}, {Phase::banned, "banned"},     {Phase::kicked, "kicked"}, {Phase::closed, "closed"},
      {Phase::notFound, "notFound"}, {Phase::busy, "busy"},     {Phase::failed, "failed"},
  };
  for (const auto& [phase, name] : ended) {
    // The capture is written out with an initialiser because C++17 does not let a lambda capture a
    // structured binding by name.
    model_.change([phase = phase](GuestClientState& s) { s.phase = phase; });
    shoot(view, std::string("entry-ended-") + name, size);
  }
  const std::pair<const char*, const char*> noAccess[] = {
      {"microphone permission denied", "microphone"},
      {"camera permission denied", "camera"},
      {"engine start: connection to the sound server refused", "audio"},
      {"", "empty"},
  };
  for (const auto& [detail, name] : noAccess) {
    // The phase stays noAccess through these rounds and only the detail changes, so the view has
    // to follow the detail too.
    model_.change([detail = detail](GuestClientState& s) {
      s.phase = Phase::noAccess;
      s.noAccessDetail = detail;
    });
    shoot(view, std::string("entry-noaccess-") + name, size);
  }
  {
    // The settings program exists only inside this block. The change comes after it is set up, so
    // that the view refreshes while it is there; the phase is still noAccess from the loop.
    testing::FakeDesktopSettings gnome;
    model_.change([](GuestClientState& s) { s.noAccessDetail = "microphone permission denied"; });
    shoot(view, "entry-noaccess-microphone-settings", size);
  }
  // Edited code: the last session's reason is gone.
  model_.change([](GuestClientState& s) { s.phase = Phase::notFound; });
  // Must follow the phase change: the reason is cleared only for the phase being shown, and a
  // session that ends afterwards shows its reason again.
  view.setCode("ABCDEFGH");
  shoot(view, "entry-ended-then-edited", size);
  // The smallest window: the column scrolls rather than squeezing.
  shoot(view, "entry-smallest-window", {480, 360});
}

TEST_P(Gallery, PickersAndMeter) {
  model_.cameraList = {{"usb-1", "Integrated Camera: Integrated C"}, {"usb-2", "Logitech BRIO 4K Stream Edition"}};
  // Written directly, without a notification, which is enough here because the pickers are built
  // afterwards.
  model_.storedCamera = "usb-2";
  model_.change([](GuestClientState& s) {
    s.mics = {{"", localizedText("mic.default")}, {"usb", "Blue Yeti Stereo Microphone Analog Stereo"}};
    s.micChoice = "usb";
  });
  QWidget row;
  auto* layout = new QVBoxLayout(&row);
  auto* camera = new CameraPicker(model_, &row);
  auto* mic = new MicPicker(model_, &row);
  layout->addWidget(camera);
  layout->addWidget(mic);
  // One meter for each level, so a single picture shows the whole range together with the values
  // that are no number or not finite.
  const float levels[] = {-90, std::numeric_limits<float>::quiet_NaN(), -45, -20, -6, -1,
                          std::numeric_limits<float>::infinity()};
  for (float level : levels) {
    auto* meter = new MicMeter(&row);
    meter->setLevel(level);
    layout->addWidget(meter);
  }
  shoot(row, "pickers-and-meter");
  // popup() returns at once, where exec() would block the test until the menu closed. It takes
  // screen coordinates; this point is the button's lower left corner.
  camera->menu()->popup(camera->mapToGlobal(QPoint(0, camera->height())));
  spin(50);
  // One opening must cost one build: a menu built earlier as well, or again while it is open,
  // fails here.
  EXPECT_EQ(camera->menuBuilds(), 1);
  camera->menu()->grab().save(dir_ + "/picker-camera-menu.png");
  // Closed before the other menu opens, so that two popups are not up together.
  camera->menu()->hide();
  mic->menu()->popup(mic->mapToGlobal(QPoint(0, mic->height())));
  spin(50);
  mic->menu()->grab().save(dir_ + "/picker-mic-menu.png");
  mic->menu()->hide();
}

TEST_P(Gallery, PictureViews) {
  const std::pair<QSize, const char*> pictures[] = {{{1280, 720}, "wide"}, {{720, 1280}, "tall"}, {{600, 600}, "square"}};
  for (const auto& [size, name] : pictures) {
    // None of the pictures has the shape of the 320 by 240 box. Shown whole, 1280x720 takes
    // 320x180, 720x1280 takes 135x240 and 600x600 takes 240x240, so the bars fall on different
    // sides.
    PictureView view(model_.screen(), PictureView::Mode::fit);
    model_.screen().enqueue(testPicture(size.width(), size.height(), QColor(230, 80, 40), QColor(40, 120, 230)));
    shoot(view, std::string("program-") + name, {320, 240});
  }
  PictureView self(model_.selfPreview(), PictureView::Mode::mirroredFill);
  self.setTileLook(12, true);
  model_.selfPreview().enqueue(testPicture(640, 480, QColor(230, 80, 40), QColor(40, 120, 230)));
  // A landscape picture in an upright tile: to cover 120x160, 640x480 is scaled by a third to
  // about 213x160, and some 93 pixels of width are cut off.
  shoot(self, "self-mirrored", {120, 160});
}

TEST_P(Gallery, RoomScreen) {
  testing::TempDir dir;
  // The settings file lies in a temporary folder, away from the user's own. The folder is declared
  // first and so outlives the settings object.
  Settings settings(dir.path() / "settings.json");
  model_.cameraList = {{"usb-1", "Integrated Camera"}};
  model_.change([](GuestClientState& s) {
    s.mics = {{"", localizedText("mic.default")}};
    s.phase = Phase::waiting;
    s.micLevel = -24;
  });
  // Queued before the view exists, the other way round from the picture tests above.
  model_.selfPreview().enqueue(testPicture(640, 480, QColor(200, 160, 120), QColor(90, 70, 60)));
  RoomView view(model_, queue_, settings);
  const QSize size(800, 600);
  shoot(view, "room-waiting", size);
  model_.change([](GuestClientState& s) { s.phase = Phase::connecting; });
  shoot(view, "room-connecting", size);
  // Media is connected but hostPictureSeen is still false, which is what makes this state differ
  // from room-live.
  model_.change([](GuestClientState& s) {
    s.phase = Phase::live;
    s.mediaConnected = true;
  });
  shoot(view, "room-live-waiting-for-picture", size);
  // The picture is queued before the flag is set, so the view has something to show when it is
  // told that a picture was seen.
  model_.screen().enqueue(testPicture(1280, 720, QColor(30, 90, 160), QColor(160, 40, 90)));
  model_.change([](GuestClientState& s) { s.hostPictureSeen = true; });
  shoot(view, "room-live", size);
  model_.change([](GuestClientState& s) { s.phase = Phase::reconnecting; });
  shoot(view, "room-reconnecting", size);
  const std::pair<ServiceTrouble, const char*> unreachable[] = {{ServiceTrouble::noAnswer, "no-answer"},
                                                                {ServiceTrouble::certificate, "certificate"},
                                                                {ServiceTrouble::serverFailed, "server-failed"}};
  for (const auto& [trouble, name] : unreachable) {
    // The phase is still reconnecting here; the trouble is added to it and taken away again after
    // the loop.
    model_.change([trouble = trouble](GuestClientState& s) { s.unreachable = trouble; });
    shoot(view, std::string("room-unreachable-") + name, size);
  }
  model_.change([](GuestClientState& s) { s.unreachable = ServiceTrouble::none; });
  model_.change([](GuestClientState& s) {
    s.phase = Phase::live;
    s.micSilent = true;
  });
  shoot(view, "room-mic-silent", size);
  model_.change([](GuestClientState& s) {
    s.micOn = false;
    s.speakersOn = false;
    s.camOn = false;
  });
  shoot(view, "room-all-off", size);
  model_.change([](GuestClientState& s) {
    s.micOn = s.speakersOn = s.camOn = true;
    s.micSilent = false;
    s.systemAudioNeeded = true;
  });
  shoot(view, "room-system-audio", size);
  // The failure text is not part of the published state, so it is set first and the notification
  // from change() finds it in place.
  model_.failure = "camera permission denied for /dev/video0";
  model_.change([](GuestClientState& s) {
    s.systemAudioNeeded = false;
    s.cameraMissing = true;
  });
  shoot(view, "room-camera-permission", size);
  {
    testing::FakeDesktopSettings gnome;
    // Setting up the fake desktop tells the model's observers nothing; without this call the view
    // would not refresh.
    model_.notify();
    shoot(view, "room-camera-permission-settings", size);
    model_.change([](GuestClientState& s) {
      s.cameraMissing = false;
      s.systemAudioNeeded = true;
    });
    shoot(view, "room-system-audio-settings", size);
    // Puts the camera notice back, for the picture of every notice after the block relies on it.
    model_.change([](GuestClientState& s) {
      s.cameraMissing = true;
      s.systemAudioNeeded = false;
    });
  }
  model_.failure = "no camera found";
  // cameraMissing is still true, so with these two all three notices are on at once.
  model_.change([](GuestClientState& s) {
    s.micSilent = true;
    s.systemAudioNeeded = true;
  });
  shoot(view, "room-every-notice", size);
  model_.change([](GuestClientState& s) {
    s.cameraMissing = false;
    s.micSilent = false;
    s.systemAudioNeeded = false;
  });
  view.setShowSelf(false);
  shoot(view, "room-self-hidden", size);
  // Shown again, so that the small-window pictures below include the self tile.
  view.setShowSelf(true);
  shoot(view, "room-smallest-window", {480, 360});
  // Puts the room back to waiting for a picture and adds two notices, to crowd the smallest
  // window.
  model_.change([](GuestClientState& s) {
    s.hostPictureSeen = false;
    s.micSilent = true;
    s.systemAudioNeeded = true;
  });
  shoot(view, "room-smallest-window-notices", {480, 360});
  model_.change([](GuestClientState& s) {
    s.micSilent = false;
    s.systemAudioNeeded = false;
  });
  shoot(view, "room-smallest-window-waiting", {480, 360});
}

TEST_P(Gallery, SettingsSheet) {
  model_.cameraList = {{"usb-1", "Integrated Camera"}};
  model_.change([](GuestClientState& s) { s.mics = {{"", localizedText("mic.default")}}; });
  GuestSettingsView view(model_, LegalLinks::fromAddresses("https://brevanta.example", "support@brevanta.example"));
  const QSize size(460, 620);
  shoot(view, "settings-idle", size);
  view.startSpeedTest();
  shoot(view, "settings-running", size);
  // The fake never finishes a speed test by itself, so the test ends it here and supplies the
  // reading.
  model_.change([](GuestClientState& s) {
    s.speedTestRunning = false;
    s.speedTestReading = GuestSpeedTest{12'345'678, 48'200'000, std::chrono::system_clock::now()};
  });
  shoot(view, "settings-result", size);
  // The reading from the step before is kept, so the sheet has both a result and an error to deal
  // with.
  model_.change([](GuestClientState& s) { s.speedTestError = localizedText("settings.speedtest.failed"); });
  shoot(view, "settings-error", size);
  // A second sheet on the same model, still with that reading and error, but with a plain http
  // address and a text that is no mail address.
  GuestSettingsView invalid(model_, LegalLinks::fromAddresses("http://brevanta.example", "not an address"));
  shoot(invalid, "settings-invalid-links", size);
}

TEST_P(Gallery, Window) {
  testing::TempDir dir;
  Settings settings(dir.path() / "settings.json");
  model_.cameraList = {{"usb-1", "Integrated Camera"}};
  model_.change([](GuestClientState& s) { s.mics = {{"", localizedText("mic.default")}}; });
  ContentView view(model_, queue_, settings);
  shoot(view, "window-entry", {640, 720});
  model_.screen().enqueue(testPicture(1280, 720, QColor(30, 90, 160), QColor(160, 40, 90)));
  // The same window must go from the entry screen to the room just because the phase changed;
  // nothing else tells it to switch.
  model_.change([](GuestClientState& s) {
    s.phase = Phase::live;
    s.hostPictureSeen = true;
  });
  shoot(view, "window-room", {800, 500});
}

// Every test above runs once for each value. A new value also becomes a folder name, so it must be
// usable as one.
INSTANTIATE_TEST_SUITE_P(Languages, Gallery, ::testing::Values("en", "tr"));

}  // namespace
}  // namespace brevanta
