// The screen of a running session: the program picture edge to edge, a status capsule until the host's
// picture is there, the guest's own picture in a tile at the top right, and at the bottom the notices, the
// device row and the control buttons. Everything follows the model; every button calls one of its
// operations.
#pragma once

#include "platform/main_queue.h"
#include "platform/settings.h"
#include "session/guest_client_model.h"

#include <QWidget>

#include <memory>
#include <optional>
#include <string_view>

class QLabel;
class QPushButton;
class QVariantAnimation;

namespace brevanta {

class Capsule;
class CameraPicker;
class ControlButton;
class MicMeter;
class MicPicker;
class ModelWatch;
class PictureView;

// Set on a widget that its layout lets overlap the next one by this many pixels, on purpose.
inline constexpr const char* kOverlapsNextProperty = "brevantaOverlapsNext";

// The status capsule's text key for a state, if any.
std::optional<std::string_view> roomStatusText(const GuestClientState& state);

class RoomView : public QWidget {
  Q_OBJECT
public:
  static constexpr const char* kShowSelfKey = "brevanta.guest.showSelf";

  // Leave is handed to `queue`; the self tile's choice is kept in `settings`.
  RoomView(GuestClientModel& model, MainQueue& queue = MainQueue::shared(),
           Settings& settings = Settings::standard(), QWidget* parent = nullptr);
  ~RoomView() override;

  bool showSelf() const;
  // Stores the choice; `fade` lets the tile fade in or out (the tile's tap and the self button do).
  void setShowSelf(bool show, bool fade = false);

  // For tests and the screenshot gallery.
  PictureView& programView() const { return *program_; }
  PictureView& selfView() const { return *self_; }
  QLabel& statusLabel() const { return *status_; }
  QWidget& cameraNotice() const;
  QLabel& cameraFailureLabel() const { return *cameraFailure_; }
  QPushButton& cameraSettingsButton() const { return *cameraSettings_; }
  QWidget& silentNotice() const;
  QWidget& systemAudioNotice() const;
  QPushButton& allowButton() const { return *allow_; }
  MicMeter& meter() const { return *meter_; }
  ControlButton& micButton() const { return *micButton_; }
  ControlButton& speakersButton() const { return *speakersButton_; }
  ControlButton& cameraButton() const { return *cameraButton_; }
  ControlButton& selfButton() const { return *selfButton_; }
  ControlButton& fullScreenButton() const { return *fullScreenButton_; }
  ControlButton& leaveButton() const { return *leaveButton_; }

protected:
  void resizeEvent(QResizeEvent* event) override;

private:
  void refresh();
  void placeLayers();
  void toggleFullScreen();

  GuestClientModel& model_;
  MainQueue& queue_;
  Settings& settings_;
  PictureView* program_;
  Capsule* statusCapsule_;
  QLabel* status_;
  PictureView* self_;
  QWidget* overlay_;
  Capsule* cameraNotice_;
  QLabel* cameraMissing_;
  QLabel* cameraFailure_;
  QPushButton* cameraSettings_;
  Capsule* silentNotice_;
  QLabel* silent_;
  Capsule* sysaudioNotice_;
  QLabel* sysaudio_;
  QPushButton* allow_;
  MicMeter* meter_;
  MicPicker* micPicker_;
  CameraPicker* cameraPicker_;
  ControlButton* micButton_;
  ControlButton* speakersButton_;
  ControlButton* cameraButton_;
  ControlButton* selfButton_;
  ControlButton* fullScreenButton_;
  ControlButton* leaveButton_;
  void applySelfOpacity();

  bool selfWanted_ = true;
  bool camOn_ = true;
  QVariantAnimation* fade_;
  qreal fadeLevel_ = 1.0;
  std::unique_ptr<ModelWatch> watch_;
};

}  // namespace brevanta
