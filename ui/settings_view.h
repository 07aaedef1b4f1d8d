// The settings sheet: the speed test (last reading, a button for a new one, its error), the device
// pickers, and the legal links. It holds no state of its own; a test started here runs on in the session
// controller when the sheet closes. Done and Escape close it.
#pragma once

#include "session/guest_client_model.h"
#include "ui/legal_links.h"

#include <QDialog>

#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;

namespace brevanta {

class CameraPicker;
class MicPicker;
class ModelWatch;

// 12,345,678 → "12.3 Mbps"; 999,999 → "1000 kbps".
QString rateText(double bitsPerSecond);

class GuestSettingsView : public QDialog {
  Q_OBJECT
public:
  explicit GuestSettingsView(GuestClientModel& model, LegalLinks links = LegalLinks::built(),
                             QWidget* parent = nullptr);
  ~GuestSettingsView() override;

  // Starts a manual speed test unless one is running.
  void startSpeedTest();

  // For tests and the screenshot gallery.
  QPushButton& runButton() const { return *run_; }
  QPushButton& doneButton() const { return *done_; }
  QLabel& uploadLabel() const { return *upload_; }
  QLabel& downloadLabel() const { return *download_; }
  QLabel& timeLabel() const { return *time_; }
  QLabel& noneLabel() const { return *none_; }
  QLabel& errorLabel() const { return *error_; }
  QProgressBar& progress() const { return *progress_; }
  QPushButton& privacyLink() const { return *privacy_; }
  QPushButton& termsLink() const { return *terms_; }
  QPushButton& supportLink() const { return *support_; }

private:
  void refresh();

  GuestClientModel& model_;
  LegalLinks links_;
  QLabel* title_;
  QPushButton* done_;
  QLabel* speedHeading_;
  QWidget* reading_;
  QLabel* upload_;
  QLabel* download_;
  QLabel* time_;
  QLabel* none_;
  QPushButton* run_;
  QProgressBar* progress_;
  QLabel* error_;
  QLabel* note_;
  QLabel* devicesHeading_;
  QLabel* legalHeading_;
  QPushButton* privacy_;
  QPushButton* terms_;
  QPushButton* support_;
  std::unique_ptr<ModelWatch> watch_;
};

}  // namespace brevanta
