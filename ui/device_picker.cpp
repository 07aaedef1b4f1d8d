#include "ui/device_picker.h"

#include "ui/icons.h"
#include "ui/model_watch.h"
#include "ui/ui_text.h"

#include <QAction>
#include <QMenu>
#include <QStyleOptionToolButton>
#include <QStylePainter>

namespace brevanta {
namespace {

constexpr int kRefreshMs = 3000;
constexpr int kMaxLabelWidth = 200;

}  // namespace

DevicePicker::DevicePicker(GuestClientModel& model, const char* iconName, QStyle::StandardPixmap fallback,
                           const char* accessibleKey, QWidget* parent)
    : QToolButton(parent), model_(model), menu_(new QMenu(this)), accessibleKey_(accessibleKey) {
  setPopupMode(QToolButton::InstantPopup);
  setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  setAutoRaise(true);
  setFont(styledFont(TextStyle::caption));
  setIcon(tintedIcon(iconName, fallback, QColor(235, 235, 240), 16));
  setIconSize({14, 14});
  setMenu(menu_);
  connect(menu_, &QMenu::aboutToShow, this, &DevicePicker::buildMenu);
  tick_.setInterval(kRefreshMs);
  tick_.setTimerType(Qt::PreciseTimer);
  connect(&tick_, &QTimer::timeout, this, [this] { refresh(); });
  watch_ = std::make_unique<ModelWatch>(model_, [this] { updateLabel(); });
}

DevicePicker::~DevicePicker() = default;

void DevicePicker::updateLabel() {
  const QString name = currentName();
  setAccessibleName(uiText(accessibleKey_));
  setToolTip(uiText(accessibleKey_) + ": " + name);
  // One line, at most 200 wide: a long device name is elided (the tooltip has it whole).
  const QString shown = fontMetrics().elidedText(name, Qt::ElideRight, kMaxLabelWidth);
  if (shown != text()) {
    setText(shown);
    updateGeometry();
  }
  update();
}

// What the painted label loses to the icon, its gap and the button's margins besides the text itself.
int DevicePicker::labelSlack(const QStyleOptionToolButton& option) const {
  return iconSize().width() + 4 + 2 * style()->pixelMetric(QStyle::PM_ButtonMargin, &option, this) + 4;
}

QSize DevicePicker::sizeHint() const {
  // Wide enough for the whole (already elided) name at the slack the paint takes off, whatever the style
  // itself adds, so a name that fits is never cut a second time.
  QStyleOptionToolButton option;
  initStyleOption(&option);
  QSize size = QToolButton::sizeHint();
  size.setWidth(std::max(size.width(), fontMetrics().horizontalAdvance(text()) + labelSlack(option)));
  return size;
}

void DevicePicker::paintEvent(QPaintEvent*) {
  QStylePainter p(this);
  QStyleOptionToolButton option;
  initStyleOption(&option);
  // The whole button opens the menu; the style's menu arrow would take the label's room without a size.
  option.features &= ~QStyleOptionToolButton::HasMenu;
  // Squeezed by a narrow window: cut the name's end (the style would cut its middle).
  const int room = width() - labelSlack(option);
  if (fontMetrics().horizontalAdvance(option.text) > room)
    option.text = fontMetrics().elidedText(option.text, Qt::ElideRight, std::max(0, room));
  p.drawComplexControl(QStyle::CC_ToolButton, option);
}

void DevicePicker::showEvent(QShowEvent* event) {
  QToolButton::showEvent(event);
  refresh();
  tick_.start();
}

void DevicePicker::hideEvent(QHideEvent* event) {
  tick_.stop();
  QToolButton::hideEvent(event);
}

void DevicePicker::buildMenu() {
  ++menuBuilds_;
  menu_->clear();
  for (const Entry& entry : entries()) {
    QAction* action = menu_->addAction(entry.name);
    action->setCheckable(true);
    action->setChecked(entry.checked);
    // The id is captured now: the action selects what it showed even if the list changes meanwhile.
    connect(action, &QAction::triggered, this, [this, id = entry.id] {
      select(id);
      updateLabel();
    });
  }
}

CameraPicker::CameraPicker(GuestClientModel& model, QWidget* parent)
    : DevicePicker(model, "camera-photo-symbolic", QStyle::SP_DesktopIcon, "camera.choose", parent) {
  updateLabel();
}

std::vector<DevicePicker::Entry> CameraPicker::entries() const {
  const std::string choice = model_.cameraChoice();
  std::vector<Entry> list;
  list.push_back({"", uiText("camera.default"), choice.empty()});
  for (const CameraInfo& camera : model_.cameras())
    list.push_back({camera.id, qstr(camera.name), camera.id == choice});
  return list;
}

QString CameraPicker::currentName() const {
  const std::string choice = model_.cameraChoice();
  if (!choice.empty()) {
    for (const CameraInfo& camera : model_.cameras())
      if (camera.id == choice) return qstr(camera.name);
  }
  return uiText("camera.default");
}

void CameraPicker::select(const std::string& id) { model_.selectCamera(id); }

void CameraPicker::refresh() { model_.refreshCameras(); }

MicPicker::MicPicker(GuestClientModel& model, QWidget* parent)
    : DevicePicker(model, "pan-down-symbolic", QStyle::SP_ArrowDown, "mic.choose", parent) {
  updateLabel();
}

std::vector<DevicePicker::Entry> MicPicker::entries() const {
  const GuestClientState& state = model_.state();
  std::vector<Entry> list;
  for (const MicInput& mic : state.mics) list.push_back({mic.id, qstr(mic.name), mic.id == state.micChoice});
  return list;
}

QString MicPicker::currentName() const {
  const GuestClientState& state = model_.state();
  for (const MicInput& mic : state.mics)
    if (mic.id == state.micChoice) return qstr(mic.name);
  return uiText("mic.default");
}

void MicPicker::select(const std::string& id) { model_.selectMic(id); }

void MicPicker::refresh() { model_.refreshMics(); }

}  // namespace brevanta
