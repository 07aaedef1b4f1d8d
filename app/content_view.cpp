/*
 * Switches one window between the entry and room screens by the client's phase and draws a
 * settings gear above both. A change in the client runs refresh through watch_, which is where the
 * screen is picked; clicks, links and settings never pick it. The screens and the gear are child
 * widgets, while the settings sheet deletes itself on closing and reports back so that its pointer
 * can be reset.
 */
#include "app/content_view.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QPainter>
#include <QStackedWidget>

#include "audio/system_audio_access.h"
#include "session/guest_client.h"
#include "session/room_code.h"
#include "ui/entry_view.h"
#include "ui/icons.h"
#include "ui/model_watch.h"
#include "ui/room_view.h"
#include "ui/settings_view.h"
#include "ui/ui_text.h"

namespace brevanta {

namespace {

// The round gear over both screens: a 38-pixel circle of thin material with a 16-pixel gear, 12 pixels in
// from the top-left corner.
class GearButton final : public QAbstractButton {
public:
  static constexpr int kSide = 38;
  static constexpr int kInset = 12;

  explicit GearButton(QWidget* parent) : QAbstractButton(parent) {
    setFixedSize(kSide, kSide);
    setCursor(Qt::PointingHandCursor);
    // Reachable with Tab, but a click leaves the keyboard focus where it was.
    setFocusPolicy(Qt::TabFocus);
    icon_ = tintedIcon("emblem-system-symbolic", QStyle::SP_FileDialogDetailedView, Qt::white, 16);
  }

protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(isDown() ? QColor(90, 90, 96, 220) : QColor(60, 60, 66, 200));
    p.drawEllipse(rect().adjusted(0, 0, -1, -1));
    // Centres the gear: (38 - 16) / 2 puts it 11 pixels in from the button's left and top.
    icon_.paint(&p, QRect((kSide - 16) / 2, (kSide - 16) / 2, 16, 16));
  }

private:
  QIcon icon_;
};

}  // namespace

// A phase not listed here, such as denied or failed, shows the entry screen, so a new in-room
// phase has to be added.
bool inRoomPhase(Phase phase) {
  return phase == Phase::waiting || phase == Phase::connecting || phase == Phase::live ||
         phase == Phase::reconnecting;
}

ContentView::ContentView(GuestClientModel& client, MainQueue& queue, Settings& settings, QWidget* parent)
    : QWidget(parent), client_(client), queue_(queue) {
  setMinimumSize(kMinimumWidth, kMinimumHeight);
  setAttribute(Qt::WA_StyledBackground);
  setAutoFillBackground(true);
  QPalette black = palette();
  black.setColor(QPalette::Window, Qt::black);
  setPalette(black);

  stack_ = new QStackedWidget(this);
  entry_ = new EntryView(client_, queue_, stack_);
  room_ = new RoomView(client_, queue_, settings, stack_);
  stack_->addWidget(entry_);
  stack_->addWidget(room_);
  // Read once, at construction; with no stored name the field starts empty.
  entry_->setName(QString::fromStdString(settings.string(kGuestNameKey).value_or("")));
  connect(room_, &RoomView::systemAudioAccessRequested, this, [] { SystemAudioAccess::requestAccess(); });

  gear_ = new GearButton(this);
  gear_->setAccessibleName(uiText("settings.title"));
  gear_->setToolTip(uiText("settings.title"));
  gear_->move(GearButton::kInset, GearButton::kInset);
  connect(gear_, &QAbstractButton::clicked, this, [this] { setShowSettings(true); });

  watch_ = std::make_unique<ModelWatch>(client_, [this] { refresh(); });
  // Picks the screen for the phase the client is already in, without waiting for a change.
  refresh();
  resize(720, 540);
}

// Defined here because the header only forward-declares ModelWatch, and unique_ptr needs the full
// type to delete it.
ContentView::~ContentView() = default;

bool ContentView::showingRoom() const { return stack_->currentWidget() == room_; }

void ContentView::refresh() {
  // The cast gives both branches one type, as RoomView* and EntryView* don't convert to each
  // other.
  stack_->setCurrentWidget(inRoomPhase(client_.state().phase) ? static_cast<QWidget*>(room_) : entry_);
  gear_->raise();
}

void ContentView::setIncoming(const QString& text) {
  incoming_ = text;
  if (incoming_.isEmpty()) return;
  entry_->setCode(QString::fromStdString(roomCode(incoming_.toStdString())));
  incoming_.clear();
}

void ContentView::setShowSettings(bool show) {
  if (show == showSettings_) return;
  showSettings_ = show;
  if (!show) {
    if (sheet_) sheet_->close();
    return;
  }
  sheet_ = new GuestSettingsView(client_, LegalLinks::built(), this);
  sheet_->setAttribute(Qt::WA_DeleteOnClose);
  sheet_->setWindowModality(Qt::WindowModal);
  // Runs however the sheet is closed. Without the reset, sheet_ would dangle after the
  // self-deletion and the next gear click would count as already open.
  connect(sheet_, &QDialog::finished, this, [this] {
    sheet_ = nullptr;
    showSettings_ = false;
  });
  sheet_->open();
}

void ContentView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // No layout manages the stack, so it is fitted to the window by hand.
  stack_->setGeometry(rect());
  gear_->raise();
}

// The leave is queued, and its lambda holds the client instead of the window, so it may run after
// the window is destroyed; the client must still exist then.
void ContentView::closeEvent(QCloseEvent* event) {
  // The window is the program's one view of the session: with it gone nothing could show or end the
  // session, so closing it leaves the room (and the program quits with its last window).
  queue_.post([&client = client_] { client.leaveRoom(); });
  QWidget::closeEvent(event);
}

}  // namespace brevanta
