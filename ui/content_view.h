// The window's content: the entry screen or the room screen, whichever the session's phase calls for, the
// settings button over both, and the settings sheet it opens. Opened invite links land in the entry
// screen's code field; nothing joins by itself.
#pragma once

#include "platform/main_queue.h"
#include "platform/settings.h"
#include "session/guest_client_model.h"

#include <QWidget>

#include <memory>

class QAbstractButton;
class QStackedLayout;

namespace brevanta {

class EntryView;
class GuestSettingsView;
class ModelWatch;
class RoomView;

// Whether a phase belongs in the room screen (a session under way) rather than the entry screen.
bool showsRoom(Phase phase);

class ContentView : public QWidget {
  Q_OBJECT
public:
  static constexpr const char* kNameKey = "brevanta.guest.name";

  ContentView(GuestClientModel& model, MainQueue& queue = MainQueue::shared(),
              Settings& settings = Settings::standard(), QWidget* parent = nullptr);
  ~ContentView() override;

  // An opened link's text: its room code (or the trimmed text) goes into the code field.
  void openLink(const QString& text);
  // Opens the settings sheet (the gear button does).
  void showSettings();

  EntryView& entry() const { return *entry_; }
  RoomView& room() const { return *room_; }
  QAbstractButton& settingsButton() const { return *gear_; }
  // The open settings sheet, if any.
  GuestSettingsView* settingsSheet() const;
  bool showingRoom() const;

protected:
  // Closing the window leaves the room (on the next turn of the main queue).
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

private:
  void refresh();

  GuestClientModel& model_;
  MainQueue& queue_;
  QStackedLayout* stack_;
  EntryView* entry_;
  RoomView* room_;
  QAbstractButton* gear_;
  QWidget* sheet_ = nullptr;
  std::unique_ptr<ModelWatch> watch_;
};

}  // namespace brevanta
