// The one window: the entry screen or the room screen, chosen by the session's phase alone, the settings
// button over both, and the settings sheet. Opened invite links land in the entry screen's code field as
// their room code; nothing joins by itself. The window going away leaves the room.
#pragma once

#include "platform/main_queue.h"
#include "platform/settings.h"
#include "session/guest_client_model.h"

#include <QString>
#include <QWidget>

#include <memory>

class QAbstractButton;
class QStackedWidget;

namespace brevanta {

class EntryView;
class GuestSettingsView;
class ModelWatch;
class RoomView;

// Whether the phase belongs to the room screen (the guest is in, or on the way into, a room).
bool inRoomPhase(Phase phase);

class ContentView : public QWidget {
  Q_OBJECT
public:
  static constexpr int kMinimumWidth = 480;
  static constexpr int kMinimumHeight = 360;

  ContentView(GuestClientModel& client, MainQueue& queue = MainQueue::shared(),
              Settings& settings = Settings::standard(), QWidget* parent = nullptr);
  ~ContentView() override;

  // The opened-URL handler's text: its room code goes into the code field (an empty text does nothing).
  void setIncoming(const QString& text);
  const QString& incoming() const { return incoming_; }

  bool showSettings() const { return showSettings_; }
  void setShowSettings(bool show);

  // For tests and the run script.
  EntryView& entry() const { return *entry_; }
  RoomView& room() const { return *room_; }
  QAbstractButton& settingsButton() const { return *gear_; }
  GuestSettingsView* settingsSheet() const { return sheet_; }
  bool showingRoom() const;

protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

private:
  void refresh();

  GuestClientModel& client_;
  MainQueue& queue_;
  QString incoming_;
  bool showSettings_ = false;
  QStackedWidget* stack_;
  EntryView* entry_;
  RoomView* room_;
  QAbstractButton* gear_;
  GuestSettingsView* sheet_ = nullptr;
  std::unique_ptr<ModelWatch> watch_;
};

}  // namespace brevanta
