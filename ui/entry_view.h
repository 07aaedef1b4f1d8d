// The screen shown whenever the guest is not in a room: logo, name and code fields with a paste control,
// the microphone picker, Join, why the last session ended, and a note about headphones. Everything it
// shows follows the model and the two texts; the fields keep what the guest typed across sessions. Why the
// last session ended is shown until the code is edited or a new link arrives: it no longer speaks of that.
#pragma once

#include "platform/main_queue.h"
#include "session/guest_client_model.h"

#include <QWidget>

#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;

namespace brevanta {

class InvitePasteButton;
class MicPicker;
class ModelWatch;

class EntryView : public QWidget {
  Q_OBJECT
public:
  // Join is handed to `queue` (the main queue), not called from inside the button's action.
  EntryView(GuestClientModel& model, MainQueue& queue = MainQueue::shared(), QWidget* parent = nullptr);
  ~EntryView() override;

  QString name() const;
  void setName(const QString& name);
  QString code() const;
  // Also where an opened invite link lands (as its room code); clears why the last session ended.
  void setCode(const QString& code);

  // Reads both texts now and joins on the next turn of the main queue.
  void join();

  // For tests and the screenshot gallery.
  QLineEdit& nameField() const { return *name_; }
  QLineEdit& codeField() const { return *code_; }
  QPushButton& joinButton() const { return *join_; }
  QPushButton& settingsButton() const { return *openSettings_; }
  InvitePasteButton& pasteButton() const { return *paste_; }
  QLabel& statusLabel() const { return *status_; }

signals:
  void nameChanged(const QString& name);
  void codeChanged(const QString& code);

private:
  void refresh();
  void refreshTexts();
  void changeEvent(QEvent* event) override;

  GuestClientModel& model_;
  MainQueue& queue_;
  QLabel* title_;
  QLabel* subtitle_;
  QLineEdit* name_;
  QLineEdit* code_;
  InvitePasteButton* paste_;
  MicPicker* mic_;
  QPushButton* join_;
  QLabel* status_;
  QPushButton* openSettings_;
  QLabel* footnote_;
  Phase shownPhase_ = Phase::idle;
  bool statusCleared_ = false;  // for shownPhase_
  std::unique_ptr<ModelWatch> watch_;
};

}  // namespace brevanta
