// The application: one session controller for the whole process, one window showing it, the launch-time
// device checks, opened invite links (from the command line or handed over by a later launch) into the
// code field, and the ways out (window closed, SIGTERM/SIGINT/SIGHUP, quit) that leave the room first.
#pragma once

#include "app/guest_options.h"
#include "platform/main_queue.h"
#include "platform/settings.h"
#include "session/guest_client_model.h"
#include "ui/qt_translations.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brevanta {

class ContentView;
class LatenessProbe;
class ModelWatch;

// The lines the launch step writes in place of permission prompts, which a Linux desktop does not have:
// the camera (only when one exists), the microphone and the system audio.
std::vector<std::string> launchPermissionLines(bool cameraExists);

// A phase as the run script prints it.
const char* phaseName(Phase phase);

class GuestApp : public QObject {
  Q_OBJECT
public:
  // `print` receives the report's lines when options.report is set (stdout when empty).
  GuestApp(GuestClientModel& client, GuestOptions options, MainQueue& queue = MainQueue::shared(),
           Settings& settings = Settings::standard(), std::function<void(const std::string&)> print = {});
  ~GuestApp() override;

  // Shows the window, runs the launch step, opens the command line's link and, when asked, joins and
  // schedules the end.
  void start();
  // The opened-URL handler: the text's room code goes into the code field and the window comes forward.
  void openURL(const QString& text);
  // Leaves the room now and quits the event loop (the will-terminate step).
  void terminate();
  void askForDevices();

  ContentView& window() const { return *window_; }
  // Saves the window as PNG; returns false when it could not be written.
  bool saveScreenshot(const QString& path) const;

private:
  void report(const std::string& line) const;
  void finish();

  GuestClientModel& client_;
  GuestOptions options_;
  MainQueue& queue_;
  std::function<void(const std::string&)> print_;
  // Before the window, whose fields' menus take Qt's texts in the user's language.
  QtTranslations qtTexts_;
  std::unique_ptr<ContentView> window_;
  std::unique_ptr<ModelWatch> watch_;
  std::unique_ptr<LatenessProbe> probe_;
  Phase reportedPhase_ = Phase::idle;
  bool reportedPicture_ = false;
  bool terminated_ = false;
};

}  // namespace brevanta
