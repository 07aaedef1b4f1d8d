/*
 * Stacks the entry and room screens, shows the one the model's phase calls for, and keeps a
 * settings button above both. Model changes arrive through the ModelWatch, whose callback,
 * refresh(), switches the stack and relabels the button. Both screens exist for the whole life of
 * the view, so typed text survives a session. Closing the window posts the leave to the main queue
 * instead of calling the model directly.
 */
#include "ui/content_view.h"

#include "session/room_code.h"
#include "ui/entry_view.h"
#include "ui/icons.h"
#include "ui/invite_paste.h"
#include "ui/model_watch.h"
#include "ui/room_view.h"
#include "ui/settings_view.h"
#include "ui/ui_text.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QPainter>
#include <QStackedLayout>

namespace brevanta {
namespace {

// The round settings button: a gear on a translucent circle, 38 x 38.
class GearButton : public QAbstractButton {
public:
  explicit GearButton(QWidget* parent) : QAbstractButton(parent) {
    setFixedSize(38, 38);
    setCursor(Qt::PointingHandCursor);
  }

protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(isDown() ? QColor(80, 80, 86, 220) : QColor(48, 48, 52, 200));
    p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    const int side = 18;
    p.drawPixmap((width() - side) / 2, (height() - side) / 2,
                 tintedPixmap("emblem-system-symbolic", QStyle::SP_FileDialogDetailedView, Qt::white, side));
  }
};

}  // namespace

// A phase not listed here falls to the entry screen, so a new running phase has to be added.
bool showsRoom(Phase phase) {
  return phase == Phase::waiting || phase == Phase::connecting || phase == Phase::live ||
         phase == Phase::reconnecting;
}

ContentView::ContentView(GuestClientModel& model, MainQueue& queue, Settings& settings, QWidget* parent)
    : QWidget(parent), model_(model), queue_(queue) {
  setMinimumSize(480, 360);
  setAutoFillBackground(true);
  QPalette black = palette();
  black.setColor(QPalette::Window, Qt::black);
  setPalette(black);

  stack_ = new QStackedLayout(this);
  stack_->setContentsMargins(0, 0, 0, 0);
  entry_ = new EntryView(model_, queue_, this);
  entry_->setName(qstr(settings.string(kNameKey).value_or("")));
  room_ = new RoomView(model_, queue_, settings, this);
  stack_->addWidget(entry_);
  stack_->addWidget(room_);

  gear_ = new GearButton(this);
  connect(gear_, &QAbstractButton::clicked, this, &ContentView::showSettings);

  // Created once the stack, both screens and the gear exist, because refresh() uses them all.
  watch_ = std::make_unique<ModelWatch>(model_, [this] { refresh(); });
  refresh();
}

ContentView::~ContentView() = default;

void ContentView::openLink(const QString& text) {
  // Capped like a paste: an opened "link" is outside input too. A launch without a link brings the window
  // forward and leaves what the guest typed alone.
  const std::string code = roomCode(fieldUtf8(text));
  if (!code.empty()) entry_->setCode(qstr(code));
}

void ContentView::showSettings() {
  if (sheet_) {
    sheet_->raise();
    return;
  }
  auto* sheet = new GuestSettingsView(model_, LegalLinks::built(), this);
  // Closing deletes the sheet, and the destroyed handler then clears sheet_, so the next click
  // builds a new one.
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet_ = sheet;
  connect(sheet, &QObject::destroyed, this, [this] { sheet_ = nullptr; });
  sheet->open();
}

// The cast holds because showSettings() stores nothing but a GuestSettingsView in sheet_; null
// stays null.
GuestSettingsView* ContentView::settingsSheet() const { return static_cast<GuestSettingsView*>(sheet_); }

bool ContentView::showingRoom() const { return stack_->currentWidget() == room_; }

void ContentView::refresh() {
  QWidget* screen = showsRoom(model_.state().phase) ? static_cast<QWidget*>(room_) : entry_;
  if (stack_->currentWidget() != screen) stack_->setCurrentWidget(screen);
  gear_->setAccessibleName(uiText("settings.title"));
  gear_->setToolTip(uiText("settings.title"));
  gear_->raise();
}

void ContentView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  gear_->move(12, 12);
  gear_->raise();
}

void ContentView::closeEvent(QCloseEvent* event) {
  // Captures the model and not this view, so the task still works if the view is gone by then; the
  // model has to outlive it.
  queue_.post([&model = model_] { model.leaveRoom(); });
  QWidget::closeEvent(event);
}

}  // namespace brevanta
