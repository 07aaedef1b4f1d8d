/*
 * Builds the room's screen: the program picture, the status text, the guest's mirrored own picture
 * at the top right, and a column of notices, device pickers and buttons at the bottom. Clicks
 * mostly change the model or the settings. A change in the model runs refresh(), which sets texts,
 * button faces and visibility from the state and ends in placeLayers(). Resizing and the end of a
 * fade call placeLayers() too. No Qt layout holds these layers, so their geometry is computed
 * there by hand, the bottom column before the tile and the status text that make way for it.
 */
#include "ui/room_view.h"

#include "ui/access_text.h"
#include "ui/capsule.h"
#include "ui/control_button.h"
#include "ui/device_picker.h"
#include "ui/mic_meter.h"
#include "ui/model_watch.h"
#include "ui/picture_view.h"
#include "ui/ui_text.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace brevanta {
namespace {

constexpr int kOverlayMaxWidth = 560;
constexpr int kSelfWidth = 120;
constexpr int kSelfHeight = 160;
constexpr int kSelfPadding = 12;
const QColor kNoticeText(Qt::black);

QLabel* noticeLabel(QWidget* parent, TextStyle style, const QColor& colour, bool bold) {
  auto* label = new QLabel(parent);
  styleLabel(*label, style, colour, bold);
  return label;
}

// A layout with wrapping text needs more height the narrower it gets, so it is asked for its
// height at the width it will really have. The plain size hint is used when height does not depend
// on width.
int layoutHeight(QWidget& widget, int width) {
  QLayout* layout = widget.layout();
  if (layout && layout->hasHeightForWidth()) return layout->totalHeightForWidth(width);
  return widget.sizeHint().height();
}

}  // namespace

// Gives the text key for the status capsule, or nothing when the capsule should be hidden, as it
// is once the host's picture has been seen in the live phase. While reconnecting, a known service
// trouble picks a more precise text; without one the switch falls out to the general reconnecting
// text.
std::optional<std::string_view> roomStatusText(const GuestClientState& state) {
  switch (state.phase) {
    case Phase::waiting: return "phase.waiting";
    case Phase::connecting: return "phase.connecting";
    case Phase::live:
      if (state.hostPictureSeen) return std::nullopt;
      // Live after signalling only: until a media connection exists no picture is on its way.
      return state.mediaConnected ? "phase.live.wait" : "phase.connecting";
    case Phase::reconnecting:
      switch (state.unreachable) {
        case ServiceTrouble::noAnswer: return "phase.unreachable.noAnswer";
        case ServiceTrouble::certificate: return "phase.unreachable.certificate";
        case ServiceTrouble::serverFailed: return "phase.unreachable.server";
        case ServiceTrouble::none: break;
      }
      return "phase.reconnecting";
    default: return std::nullopt;
  }
}

RoomView::RoomView(GuestClientModel& model, MainQueue& queue, Settings& settings, QWidget* parent)
    : QWidget(parent), model_(model), queue_(queue), settings_(settings) {
  setAutoFillBackground(true);
  QPalette black = palette();
  black.setColor(QPalette::Window, Qt::black);
  setPalette(black);

  // Created first, because Qt stacks later siblings above earlier ones and this picture covers the
  // whole view.
  program_ = new PictureView(model_.screen(), PictureView::Mode::fit, this);

  statusCapsule_ = new Capsule(this);
  // Clicks on the status text pass through to what lies beneath it.
  statusCapsule_->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* statusLayout = new QHBoxLayout(statusCapsule_);
  statusLayout->setContentsMargins(16, 10, 16, 10);
  status_ = noticeLabel(statusCapsule_, TextStyle::headline, Qt::white, true);
  statusLayout->addWidget(status_);

  self_ = new PictureView(model_.selfPreview(), PictureView::Mode::mirroredFill, this);
  self_->setTileLook(12, true);
  self_->setCursor(Qt::PointingHandCursor);
  // A click on the tile hides it and stores that choice; the self button below brings it back.
  connect(self_, &PictureView::clicked, this, [this] { setShowSelf(false, true); });
  fade_ = new QVariantAnimation(this);
  fade_->setDuration(200);
  connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    fadeLevel_ = v.toReal();
    applySelfOpacity();
  });
  // A fade-out ends with the tile gone.
  connect(fade_, &QVariantAnimation::finished, this, [this] { placeLayers(); });

  overlay_ = new QWidget(this);
  auto* column = new QVBoxLayout(overlay_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);

  cameraNotice_ = new Capsule(overlay_, 12);
  auto* cameraLayout = new QVBoxLayout(cameraNotice_);
  cameraLayout->setContentsMargins(10, 6, 10, 6);
  cameraLayout->setSpacing(4);
  cameraMissing_ = noticeLabel(cameraNotice_, TextStyle::caption, Qt::white, true);
  cameraLayout->addWidget(cameraMissing_);
  cameraFailure_ = noticeLabel(cameraNotice_, TextStyle::caption2, secondaryTextColour(), false);
  cameraLayout->addWidget(cameraFailure_);
  cameraSettings_ = new QPushButton(cameraNotice_);
  cameraSettings_->setFont(styledFont(TextStyle::caption2));
  cameraLayout->addWidget(cameraSettings_, 0, Qt::AlignHCenter);
  connect(cameraSettings_, &QPushButton::clicked, this, [] { openDevicePrivacySettings(false); });
  column->addWidget(cameraNotice_);

  silentNotice_ = new Capsule(overlay_, -1, noticeColour());
  auto* silentLayout = new QHBoxLayout(silentNotice_);
  silentLayout->setContentsMargins(10, 6, 10, 6);
  silent_ = noticeLabel(silentNotice_, TextStyle::caption, kNoticeText, true);
  silentLayout->addWidget(silent_);
  column->addWidget(silentNotice_);

  sysaudioNotice_ = new Capsule(overlay_, 14, noticeColour());
  auto* sysaudioLayout = new QVBoxLayout(sysaudioNotice_);
  sysaudioLayout->setContentsMargins(12, 8, 12, 8);
  sysaudioLayout->setSpacing(6);
  sysaudio_ = noticeLabel(sysaudioNotice_, TextStyle::caption, kNoticeText, true);
  sysaudioLayout->addWidget(sysaudio_);
  allow_ = new QPushButton(sysaudioNotice_);
  allow_->setFont(styledFont(TextStyle::caption, true));
  sysaudioLayout->addWidget(allow_, 0, Qt::AlignHCenter);
  // No desktop prompt exists for the output's monitor: the sound settings are where another output can be
  // chosen.
  connect(allow_, &QPushButton::clicked, this, [] { openSoundOutputSettings(); });
  column->addWidget(sysaudioNotice_);

  auto* deviceRow = new Capsule(overlay_);
  auto* devices = new QHBoxLayout(deviceRow);
  devices->setContentsMargins(14, 8, 14, 8);
  devices->setSpacing(10);
  meter_ = new MicMeter(deviceRow);
  devices->addWidget(meter_);
  micPicker_ = new MicPicker(model_, deviceRow);
  cameraPicker_ = new CameraPicker(model_, deviceRow);
  // The casts give the braced list one element type, which could not be deduced from two different
  // picker pointers.
  for (DevicePicker* picker : {static_cast<DevicePicker*>(micPicker_), static_cast<DevicePicker*>(cameraPicker_)}) {
    picker->setMinimumWidth(72);
    picker->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    devices->addWidget(picker);
  }
  column->addWidget(deviceRow, 0, Qt::AlignHCenter);
  // The button row tucks 2 px under the device row's lower edge, as one control block.
  column->addSpacing(-10);
  // The 2 is the overlap left by the column: its spacing of 8 less 10 makes -2. Change these
  // numbers together.
  deviceRow->setProperty(kOverlapsNextProperty, 2);

  auto* buttonRow = new Capsule(overlay_);
  auto* buttons = new QHBoxLayout(buttonRow);
  buttons->setContentsMargins(12, 12, 12, 12);
  buttons->setSpacing(8);
  micButton_ = new ControlButton(false, buttonRow);
  speakersButton_ = new ControlButton(false, buttonRow);
  cameraButton_ = new ControlButton(false, buttonRow);
  selfButton_ = new ControlButton(false, buttonRow);
  fullScreenButton_ = new ControlButton(false, buttonRow);
  leaveButton_ = new ControlButton(true, buttonRow);
  for (ControlButton* b : {micButton_, speakersButton_, cameraButton_, selfButton_, fullScreenButton_, leaveButton_})
    buttons->addWidget(b);
  column->addWidget(buttonRow, 0, Qt::AlignHCenter);

  // The new value comes from the model's state at the moment of the click, not from the button,
  // which keeps no state of its own here. The face follows when refresh() runs.
  connect(micButton_, &QAbstractButton::clicked, this, [this] { model_.setMicOn(!model_.state().micOn); });
  connect(speakersButton_, &QAbstractButton::clicked, this,
          [this] { model_.setSpeakersOn(!model_.state().speakersOn); });
  // With the camera missing the button tries to get it again instead of switching it, matching the
  // "cam.retry" text that refresh() gives it.
  connect(cameraButton_, &QAbstractButton::clicked, this, [this] {
    if (model_.state().cameraMissing)
      model_.retryCamera();
    else
      model_.setCamOn(!model_.state().camOn);
  });
  connect(selfButton_, &QAbstractButton::clicked, this, [this] { setShowSelf(!showSelf(), true); });
  connect(fullScreenButton_, &QAbstractButton::clicked, this, &RoomView::toggleFullScreen);
  // The posted call captures the model and not this view, so only the model has to be alive when
  // it runs.
  connect(leaveButton_, &QAbstractButton::clicked, this,
          [this] { queue_.post([&model = model_] { model.leaveRoom(); }); });

  // Registered last, since refresh() touches nearly every widget made above. The direct call after
  // it shows the present state without waiting for a first change.
  watch_ = std::make_unique<ModelWatch>(model_, [this] { refresh(); });
  refresh();
}

// Members go before the QWidget base deletes the child widgets, so the watch is removed while the
// widgets that refresh() uses still exist.
RoomView::~RoomView() = default;

QWidget& RoomView::cameraNotice() const { return *cameraNotice_; }
QWidget& RoomView::silentNotice() const { return *silentNotice_; }
QWidget& RoomView::systemAudioNotice() const { return *sysaudioNotice_; }

// The tile is shown until the user has stored a choice.
bool RoomView::showSelf() const {
  return settings_.contains(kShowSelfKey) ? settings_.boolean(kShowSelfKey) : true;
}

void RoomView::setShowSelf(bool show, bool fade) {
  settings_.setBoolean(kShowSelfKey, show);
  fade_->stop();
  // Fades only when the tile's present look differs from the wanted one; a tile already more than
  // half visible is not faded in again. Otherwise the level goes straight to 1, and placeLayers()
  // alone decides whether the tile is seen.
  if (fade && show != (fadeLevel_ > 0.5 && self_->isVisible())) {
    fade_->setStartValue(show ? 0.0 : 1.0);
    fade_->setEndValue(show ? 1.0 : 0.0);
    fadeLevel_ = show ? 0.0 : 1.0;
    // Must start before the refresh() below: a running fade-out is what keeps the tile visible in
    // placeLayers() although the setting already says hidden.
    fade_->start();
  } else {
    fadeLevel_ = 1.0;
  }
  refresh();
}

// The two factors multiply: with the camera off and a fade halfway, the tile has 0.25 * 0.5 =
// 0.125 opacity. `camOn_` is kept from the last refresh() because the fade calls this between
// refreshes.
void RoomView::applySelfOpacity() { self_->setOpacity((camOn_ ? 1.0 : 0.25) * fadeLevel_); }

void RoomView::toggleFullScreen() {
  // Without an active window, as when another program is in front, the window holding this view is
  // used. An invisible window is left alone, since both calls below would show it.
  QWidget* window = QApplication::activeWindow();
  if (!window) window = this->window();
  if (!window || !window->isWindow() || !window->isVisible()) return;
  if (window->isFullScreen())
    window->showNormal();
  else
    window->showFullScreen();
}

void RoomView::refresh() {
  const GuestClientState& state = model_.state();
  const auto statusKey = roomStatusText(state);
  status_->setText(statusKey ? uiText(*statusKey) : QString());
  statusCapsule_->setVisible(statusKey.has_value());

  const bool selfShown = showSelf();
  // Only a wish: placeLayers() still hides the tile when the bottom column comes too close.
  selfWanted_ = selfShown && !state.cameraMissing;
  camOn_ = state.camOn;
  applySelfOpacity();

  // The camera's own failure text is in the log; here it is explained in the user's language.
  const std::string failure = model_.cameraFailure();
  cameraNotice_->setVisible(state.cameraMissing);
  cameraMissing_->setText(uiText("cam.missing"));
  cameraFailure_->setText(failure.empty() ? QString() : uiText(accessText(failure)));
  cameraFailure_->setVisible(!failure.empty());
  cameraSettings_->setText(uiText("access.settings"));
  // The button depends on the start of the untranslated failure text, so rewording that text in
  // the model also changes when the button appears.
  cameraSettings_->setVisible(failure.starts_with("camera permission") && canOpenDevicePrivacySettings(false));

  silent_->setText(uiText("mic.silent"));
  // A muted microphone is silent by choice, so the notice needs the microphone to be on.
  silentNotice_->setVisible(state.micSilent && state.micOn);
  sysaudio_->setText(uiText("sysaudio.needed"));
  allow_->setText(uiText("sysaudio.allow"));
  sysaudioNotice_->setVisible(state.systemAudioNeeded);
  // The notice stays without its button when there are no sound settings to open.
  allow_->setVisible(canOpenSoundOutputSettings());

  // A switched-off microphone rests at the meter's floor, whatever level the state still holds.
  meter_->setLevel(state.micOn ? state.micLevel : kMeterFloor);

  micButton_->setFace(state.micOn ? "audio-input-microphone-symbolic" : "microphone-disabled-symbolic",
                      state.micOn ? QStyle::SP_MediaVolume : QStyle::SP_MediaVolumeMuted,
                      uiText(state.micOn ? "mic.on" : "mic.off"), !state.micOn);
  speakersButton_->setFace(state.speakersOn ? "audio-volume-high-symbolic" : "audio-volume-muted-symbolic",
                           state.speakersOn ? QStyle::SP_MediaVolume : QStyle::SP_MediaVolumeMuted,
                           uiText(state.speakersOn ? "speakers.on" : "speakers.off"), !state.speakersOn);
  cameraButton_->setFace(state.camOn ? "camera-photo-symbolic" : "camera-disabled-symbolic",
                         state.camOn ? QStyle::SP_DesktopIcon : QStyle::SP_DialogCancelButton,
                         uiText(state.cameraMissing ? "cam.retry" : state.camOn ? "cam.on" : "cam.off"), !state.camOn);
  selfButton_->setVisible(!state.cameraMissing);
  selfButton_->setFace(selfShown ? "view-reveal-symbolic" : "view-conceal-symbolic",
                       selfShown ? QStyle::SP_DialogYesButton : QStyle::SP_DialogNoButton,
                       uiText(selfShown ? "self.hide" : "self.show"), !selfShown);
  fullScreenButton_->setFace("view-fullscreen-symbolic", QStyle::SP_TitleBarMaxButton, uiText("fullscreen"), false);
  leaveButton_->setFace("call-stop-symbolic", QStyle::SP_DialogCloseButton, uiText("leave"), false);
  // Comes last, because the texts and visible notices set above decide how tall the column is and
  // whether the capsule needs a place.
  placeLayers();
}

void RoomView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeLayers();
}

void RoomView::placeLayers() {
  program_->setGeometry(rect());
  const QRect selfTile(width() - kSelfPadding - kSelfWidth, kSelfPadding, kSelfWidth, kSelfHeight);
  self_->setGeometry(selfTile);

  // Leaves 12 px on each side up to the maximum: a 400 px window gives 376, a 1000 px window gives
  // 560 starting at x 220. The lower bound of 0 covers windows under 24 px.
  const int overlayWidth = std::max(0, std::min(width() - 24, kOverlayMaxWidth));
  const int overlayHeight = layoutHeight(*overlay_, overlayWidth);
  const QRect overlay((width() - overlayWidth) / 2, height() - 18 - overlayHeight, overlayWidth, overlayHeight);
  overlay_->setGeometry(overlay);
  overlay_->raise();

  // In a low window the notices can reach the tile's corner: they matter more than the own picture.
  const bool fadingOut = fade_->state() == QAbstractAnimation::Running && fade_->endValue().toReal() == 0.0;
  // The tile's bottom() is 12 + 160 - 1 = 171, so the column must begin at 180 or lower for the
  // tile to show. A fade-out counts as wanted until it ends; the finished signal then calls this
  // again and the tile goes.
  self_->setVisible((selfWanted_ || fadingOut) && selfTile.bottom() + 8 < overlay.top());

  // isVisibleTo() asks whether the capsule would show along with this view. isVisible() would be
  // false until the window is open, and the first layout would be skipped.
  if (statusCapsule_->isVisibleTo(this)) {
    const int maxWidth = std::max(0, width() - 48);
    // A label that wraps asks for less than its one-line width; give it that width when it fits.
    const int oneLine = QFontMetrics(status_->font()).horizontalAdvance(status_->text()) + 34;
    int w = std::min(maxWidth, std::max(statusCapsule_->sizeHint().width(), oneLine));
    // Reads `w` by reference, so each call works out height and position for the current width. In
    // a view 600 high with the column at 300, a capsule 40 high would be centred at 280 but is
    // placed at 300 - 8 - 40 = 252.
    auto place = [&] {
      const int h = layoutHeight(*statusCapsule_, w);
      // Centred in the window; with notices in a low window it moves up rather than under them.
      const int y = std::max(0, std::min((height() - h) / 2, overlay.top() - 8 - h));
      return QRect((width() - w) / 2, y, w, h);
    };
    QRect capsule = place();
    // In a view 1000 wide the tile starts at 868, so the capsule gets at most 2 * (868 - 8 - 500)
    // = 720 and spans 140 to 860, just clear of the 8 px margin. Here it is never made narrower
    // than 120.
    if (self_->isVisibleTo(this) && capsule.intersects(selfTile.adjusted(-8, -8, 8, 8))) {
      // Narrower, so it stays clear of the tile on the right (and, centred, of the same room on the left).
      w = std::max(120, std::min(w, 2 * (selfTile.left() - 8 - width() / 2)));
      // Placed anew because a narrower capsule may wrap its text and grow taller, which also moves
      // its top.
      capsule = place();
    }
    statusCapsule_->setGeometry(capsule);
  }
}

}  // namespace brevanta
