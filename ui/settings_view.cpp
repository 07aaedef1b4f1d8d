/*
 * Builds the settings dialog once and fills it from the model's state again and again. The
 * constructor lays out a fixed header above a scrolling column and leaves the texts empty;
 * refresh() then writes every text and decides what is visible or enabled. A ModelWatch calls
 * refresh() when the model reports a change, so a click on the run button only asks the model for
 * a test, and the running state, reading or error comes back by that route. The device pickers
 * work with the model directly.
 */
#include "ui/settings_view.h"

#include "ui/device_picker.h"
#include "ui/icons.h"
#include "ui/model_watch.h"
#include "ui/ui_text.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cstdio>

namespace brevanta {
namespace {

QLabel* leadingLabel(QWidget* parent, TextStyle style, const QColor& colour, bool bold = false) {
  auto* label = new QLabel(parent);
  styleLabel(*label, style, colour, bold);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return label;
}

// The new layout is handed to the parent layout, which owns it from then on; the returned pointer
// is for adding rows.
QVBoxLayout* section(QVBoxLayout* parent, int spacing) {
  auto* layout = new QVBoxLayout;
  layout->setSpacing(spacing);
  parent->addLayout(layout);
  return layout;
}

// An empty address leaves the button visible but disabled. The address is captured by value, so
// the click does not depend on the caller's object, and it is also kept as a property that can be
// read from outside.
QPushButton* linkButton(QWidget* parent, const QUrl& url) {
  auto* button = new QPushButton(parent);
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 2px 4px; color: palette(link); }"
                                       "QPushButton:disabled { color: palette(mid); }"));
  button->setEnabled(!url.isEmpty());
  button->setProperty("url", url);
  QObject::connect(button, &QPushButton::clicked, button, [url] { QDesktopServices::openUrl(url); });
  return button;
}

}  // namespace

// The unit is chosen before rounding: 1,000,000 gives "1.0 Mbps", 64,400 gives "64 kbps" and 0
// gives "0 kbps".
QString rateText(double bitsPerSecond) {
  char text[64];
  if (bitsPerSecond >= 1'000'000)
    std::snprintf(text, sizeof text, "%.1f Mbps", bitsPerSecond / 1'000'000);
  else
    std::snprintf(text, sizeof text, "%.0f kbps", bitsPerSecond / 1'000);
  return QString::fromLatin1(text);
}

GuestSettingsView::GuestSettingsView(GuestClientModel& model, LegalLinks links, QWidget* parent)
    : QDialog(parent), model_(model), links_(std::move(links)) {
  setMinimumSize(420, 420);
  setModal(true);
  auto* sheet = new QVBoxLayout(this);
  sheet->setContentsMargins(0, 0, 0, 0);
  sheet->setSpacing(0);

  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(20, 20, 20, 20);
  title_ = new QLabel(this);
  title_->setFont(styledFont(TextStyle::title2, true));
  bar->addWidget(title_);
  bar->addStretch(1);
  done_ = new QPushButton(this);
  // Push buttons in a QDialog are auto-default, so Enter could press them. This is switched off
  // here and on the run button, so that Enter neither closes the sheet nor starts a test.
  done_->setAutoDefault(false);
  connect(done_, &QPushButton::clicked, this, &QDialog::accept);
  bar->addWidget(done_);
  sheet->addLayout(bar);

  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Plain);
  divider->setStyleSheet(QStringLiteral("color: rgba(255,255,255,40);"));
  sheet->addWidget(divider);

  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  // The content follows the viewport's width, which matters because there is no horizontal scroll
  // bar to reach anything cut off.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  sheet->addWidget(scroll, 1);
  auto* content = new QWidget;
  // The scroll area takes ownership, so the content is created without a parent.
  scroll->setWidget(content);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(22);

  auto* speed = section(column, 10);
  speedHeading_ = leadingLabel(content, TextStyle::headline, palette().color(QPalette::WindowText), true);
  speed->addWidget(speedHeading_);
  // Holds both rates and the time, so refresh() can show or hide them with one call.
  reading_ = new QWidget(content);
  auto* readingLayout = new QVBoxLayout(reading_);
  readingLayout->setContentsMargins(0, 0, 0, 0);
  readingLayout->setSpacing(4);
  auto* rates = new QHBoxLayout;
  rates->setSpacing(18);
  QFont mono = styledFont(TextStyle::body);
  // Families are tried in order. Digits of equal width keep the figures from shifting as they
  // change.
  mono.setFamilies({"DejaVu Sans Mono", "Monospace"});
  // Adds an icon and an empty label to the row of rates and returns the label, which refresh()
  // fills later.
  auto rate = [&](const char* icon, QStyle::StandardPixmap fallback) {
    auto* row = new QHBoxLayout;
    row->setSpacing(4);
    auto* glyph = new QLabel(reading_);
    glyph->setPixmap(tintedIcon(icon, fallback, palette().color(QPalette::WindowText), 14).pixmap(14, 14));
    row->addWidget(glyph);
    auto* label = new QLabel(reading_);
    label->setFont(mono);
    row->addWidget(label);
    rates->addLayout(row);
    return label;
  };
  upload_ = rate("go-up-symbolic", QStyle::SP_ArrowUp);
  download_ = rate("go-down-symbolic", QStyle::SP_ArrowDown);
  rates->addStretch(1);
  readingLayout->addLayout(rates);
  time_ = leadingLabel(reading_, TextStyle::caption, secondaryTextColour());
  readingLayout->addWidget(time_);
  speed->addWidget(reading_);
  none_ = leadingLabel(content, TextStyle::body, secondaryTextColour());
  speed->addWidget(none_);

  auto* runRow = new QHBoxLayout;
  run_ = new QPushButton(content);
  run_->setAutoDefault(false);
  makeProminent(*run_);
  progress_ = new QProgressBar(content);
  // Equal minimum and maximum make Qt show a busy bar, since there is no measure of how far the
  // test has got.
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->setFixedSize(48, 8);
  runRow->addWidget(run_);
  runRow->addWidget(progress_);
  runRow->addStretch(1);
  speed->addLayout(runRow);
  connect(run_, &QPushButton::clicked, this, &GuestSettingsView::startSpeedTest);
  error_ = leadingLabel(content, TextStyle::callout, alertColour());
  speed->addWidget(error_);
  note_ = leadingLabel(content, TextStyle::caption, secondaryTextColour());
  speed->addWidget(note_);

  auto* devices = section(column, 10);
  devicesHeading_ = leadingLabel(content, TextStyle::headline, palette().color(QPalette::WindowText), true);
  devices->addWidget(devicesHeading_);
  // The pickers get the model themselves and are not kept in members; refresh() does not touch
  // them.
  devices->addWidget(new MicPicker(model_, content), 0, Qt::AlignLeft);
  devices->addWidget(new CameraPicker(model_, content), 0, Qt::AlignLeft);

  auto* legal = section(column, 8);
  legalHeading_ = leadingLabel(content, TextStyle::headline, palette().color(QPalette::WindowText), true);
  legal->addWidget(legalHeading_);
  privacy_ = linkButton(content, links_.privacy);
  terms_ = linkButton(content, links_.terms);
  support_ = linkButton(content, links_.support);
  for (QPushButton* link : {privacy_, terms_, support_}) legal->addWidget(link, 0, Qt::AlignLeft);
  column->addStretch(1);

  // Comes last because refresh() uses nearly every widget built above. The direct call after it
  // gives the sheet its first texts without waiting for a change in the model.
  watch_ = std::make_unique<ModelWatch>(model_, [this] { refresh(); });
  refresh();
}

// Defined here, where ModelWatch is a complete type, as the header only declares it. watch_ is the
// last member and so is destroyed first, before the base class deletes the labels its callback
// writes to.
GuestSettingsView::~GuestSettingsView() = default;

void GuestSettingsView::startSpeedTest() {
  // The button is disabled during a test, but this method is public and can be called without it.
  if (model_.state().speedTestRunning) return;
  model_.runManualSpeedTest();
}

// Fixed texts are written here too and not in the constructor, so each refresh looks them up
// again.
void GuestSettingsView::refresh() {
  const GuestClientState& state = model_.state();
  setWindowTitle(uiText("settings.title"));
  title_->setText(uiText("settings.title"));
  done_->setText(uiText("settings.done"));
  speedHeading_->setText(uiText("settings.speedtest"));
  const auto& reading = state.speedTestReading;
  // Exactly one of the two is visible: the last reading, or the line saying there is none.
  reading_->setVisible(reading.has_value());
  none_->setVisible(!reading.has_value());
  none_->setText(uiText("settings.speedtest.none"));
  // Without a reading the labels keep their old texts, which does no harm as their container is
  // hidden.
  if (reading) {
    upload_->setText(rateText(reading->uploadBps));
    download_->setText(rateText(reading->downloadBps));
    // Qt's date class counts milliseconds since the epoch, so finer parts are cut off. The time is
    // then shown in local time and the short format of the default locale.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(reading->at.time_since_epoch()).count();
    const QLocale locale;
    time_->setText(locale.toString(QDateTime::fromMSecsSinceEpoch(ms).time(), QLocale::ShortFormat));
  }
  run_->setEnabled(!state.speedTestRunning);
  run_->setText(uiText(state.speedTestRunning ? "settings.speedtest.running" : "settings.speedtest.run"));
  progress_->setVisible(state.speedTestRunning);
  error_->setVisible(state.speedTestError.has_value());
  // With no error the label is emptied as well as hidden, so an old message does not linger in it.
  error_->setText(state.speedTestError ? qstr(*state.speedTestError) : QString());
  note_->setText(uiText("settings.speedtest.note"));
  devicesHeading_->setText(uiText("settings.devices"));
  legalHeading_->setText(uiText("settings.legal"));
  privacy_->setText(uiText("settings.privacy"));
  terms_->setText(uiText("settings.terms"));
  support_->setText(uiText("settings.support"));
}

}  // namespace brevanta
