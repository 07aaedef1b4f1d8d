/*
 * Builds the form where a guest enters a name and a room code, picks a microphone and joins, and
 * where the reason for an ended session is shown. Edits and model changes both lead to refresh(),
 * which derives the join button, the status line and the settings button from the code field and
 * the model's state. statusCleared_ and shownPhase_ decide whether the reason still shows. Joining
 * is posted to the main queue, and the result comes back as a phase change.
 */
#include "ui/entry_view.h"

#include "session/room_code.h"
#include "ui/access_text.h"
#include "ui/device_picker.h"
#include "ui/invite_paste.h"
#include "ui/logo.h"
#include "ui/model_watch.h"
#include "ui/ui_text.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace brevanta {
namespace {

constexpr int kColumnWidth = 380;

// Takes the column's width up to the widget's maximum, centred in a wider window.
void addCentred(QVBoxLayout& column, QWidget* widget) {
  // The 1:1000:1 stretch gives the widget nearly the whole row until it hits its maximum; the side
  // stretches share the rest. A row of 752 with a maximum of 380 leaves about 186 on each side.
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(widget, 1000);
  row->addStretch(1);
  column.addLayout(row);
}

}  // namespace

EntryView::EntryView(GuestClientModel& model, MainQueue& queue, QWidget* parent)
    : QWidget(parent), model_(model), queue_(queue) {
  // A small window scrolls the column instead of cutting it.
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  // Lets the column grow with the window; the stretches at its top and bottom need that room to
  // centre the form vertically.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(scroll);

  // Needs no parent here: the scroll area takes ownership in setWidget().
  auto* column = new QWidget;
  scroll->setWidget(column);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(18);
  layout->addStretch(1);

  auto* logo = new LogoView(column);
  layout->addWidget(logo, 0, Qt::AlignHCenter);

  title_ = new QLabel(column);
  styleLabel(*title_, TextStyle::title, palette().color(QPalette::WindowText), true);
  layout->addWidget(title_);
  subtitle_ = new QLabel(column);
  styleLabel(*subtitle_, TextStyle::body, secondaryTextColour());
  layout->addWidget(subtitle_);

  auto* form = new QWidget(column);
  form->setMaximumWidth(kColumnWidth);
  auto* formLayout = new QVBoxLayout(form);
  formLayout->setContentsMargins(0, 0, 0, 0);
  formLayout->setSpacing(10);
  name_ = new QLineEdit(form);
  // The limit also cuts text set from code, such as a stored name, and not just typing.
  name_->setMaxLength(kEntryFieldLimit);
  name_->setClearButtonEnabled(true);
  formLayout->addWidget(name_);
  code_ = new QLineEdit(form);
  code_->setMaxLength(kEntryFieldLimit);
  code_->setClearButtonEnabled(true);
  code_->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
  formLayout->addWidget(code_);
  paste_ = new InvitePasteButton([this](const QString& code) { setCode(code); }, form);
  formLayout->addWidget(paste_, 0, Qt::AlignHCenter);
  addCentred(*layout, form);

  mic_ = new MicPicker(model_, column);
  mic_->setMaximumWidth(kColumnWidth);
  layout->addWidget(mic_, 0, Qt::AlignHCenter);

  join_ = new QPushButton(column);
  join_->setMaximumWidth(kColumnWidth);
  join_->setMinimumHeight(36);
  join_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  join_->setFont(styledFont(TextStyle::body, true));
  join_->setDefault(true);
  makeProminent(*join_);
  addCentred(*layout, join_);

  status_ = new QLabel(column);
  styleLabel(*status_, TextStyle::callout, alertColour());
  layout->addWidget(status_);
  openSettings_ = new QPushButton(column);
  layout->addWidget(openSettings_, 0, Qt::AlignHCenter);

  footnote_ = new QLabel(column);
  styleLabel(*footnote_, TextStyle::footnote, secondaryTextColour());
  layout->addWidget(footnote_);
  layout->addStretch(1);

  connect(name_, &QLineEdit::textChanged, this, &EntryView::nameChanged);
  connect(code_, &QLineEdit::textChanged, this, [this](const QString& text) {
    statusCleared_ = true;
    refresh();
    emit codeChanged(text);
  });
  connect(join_, &QPushButton::clicked, this, &EntryView::join);
  // The detail is read at the click, not when the button appeared; without the "microphone" prefix
  // the camera pane is asked for.
  connect(openSettings_, &QPushButton::clicked, this,
          [this] { openDevicePrivacySettings(model_.state().noAccessDetail.starts_with("microphone")); });

  watch_ = std::make_unique<ModelWatch>(model_, [this] { refresh(); });
  refreshTexts();
  refresh();
}

EntryView::~EntryView() = default;

QString EntryView::name() const { return name_->text(); }
void EntryView::setName(const QString& name) { name_->setText(name); }
QString EntryView::code() const { return code_->text(); }
void EntryView::setCode(const QString& code) {
  // QLineEdit sends no textChanged when the text stays the same, so setting the same code again
  // would otherwise leave the old status up.
  statusCleared_ = true;
  code_->setText(code);
  refresh();
}

void EntryView::join() {
  if (roomCode(fieldUtf8(code_->text())).empty()) return;
  // Copies both texts now, so later edits do not alter this join. The model gets the field's text,
  // not the code roomCode() found in it.
  queue_.post([&model = model_, code = fieldUtf8(code_->text()), name = fieldUtf8(name_->text())] {
    model.joinRoom(code, name);
  });
}

void EntryView::refreshTexts() {
  title_->setText(uiText("title"));
  subtitle_->setText(uiText("subtitle"));
  name_->setPlaceholderText(uiText("name"));
  code_->setPlaceholderText(uiText("code"));
  join_->setText(uiText("join"));
  paste_->setText(uiText("paste"));
  openSettings_->setText(uiText("access.settings"));
  footnote_->setText(uiText("headphones"));
}

void EntryView::refresh() {
  const GuestClientState& state = model_.state();
  join_->setEnabled(!roomCode(fieldUtf8(code_->text())).empty());
  // A new phase brings the status back. After a kick the reason shows, an edit hides it, and other
  // model changes keep it hidden until the phase differs from the one last seen.
  if (state.phase != shownPhase_) {
    shownPhase_ = state.phase;
    statusCleared_ = false;
  }
  // The failure's own text (English, technical) is in the log; the screen explains it in the user's
  // language, and offers the settings only where the desktop has a pane for them.
  QString status;
  bool settings = false;
  if (statusCleared_) {
    // The guest has moved on from that session.
  } else if (state.phase == Phase::noAccess) {
    status = uiText(accessText(state.noAccessDetail));
    settings = namesPermission(state.noAccessDetail) &&
               canOpenDevicePrivacySettings(state.noAccessDetail.starts_with("microphone"));
  } else if (auto key = phaseText(state.phase)) {
    status = uiText(*key);
  }
  status_->setText(status);
  status_->setVisible(!status.isEmpty());
  openSettings_->setVisible(settings);
  // Touches labels, captions and placeholders but not the fields' contents, so no textChanged
  // fires and refresh() is not entered again.
  refreshTexts();
}

void EntryView::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) refreshTexts();
  QWidget::changeEvent(event);
}

}  // namespace brevanta
