/*
 * Runs the guest program around one client and one window: it shows the window, carries out the
 * launch options on timers and prints what happened. The constructor builds the window and, if
 * asked, a watch that turns state changes into report lines. start then queues the join, the
 * screenshot and the end, which run once the event loop does. A timed end goes through finish to
 * terminate, which leaves the room before quitting.
 */
#include "app/guest_app.h"

#include <QApplication>
#include <QPixmap>
#include <QTimer>

#include <cstdio>

#include "app/lateness_probe.h"
#include "platform/system_log.h"
#include "ui/content_view.h"
#include "ui/entry_view.h"
#include "ui/model_watch.h"
#include "ui/room_view.h"
#include "ui/ui_text.h"

namespace brevanta {

// Gives three lines with a camera and two without, the microphone and system audio lines being
// unconditional.
std::vector<std::string> launchPermissionLines(bool cameraExists) {
  std::vector<std::string> lines;
  if (cameraExists) {
    lines.push_back("Brevanta Guest: launch: camera access has no prompt on this desktop; the camera reports a "
                    "refused device when it starts");
  }
  lines.push_back("Brevanta Guest: launch: microphone access has no prompt on this desktop; the audio engine reports "
                  "a refused device when it starts");
  lines.push_back("Brevanta Guest: launch: system audio needs no permission here; it is heard through the default "
                  "output's monitor when the sound server offers one");
  return lines;
}

const char* phaseName(Phase phase) {
  switch (phase) {
    case Phase::idle: return "idle";
    case Phase::waiting: return "waiting";
    case Phase::connecting: return "connecting";
    case Phase::live: return "live";
    case Phase::reconnecting: return "reconnecting";
    case Phase::denied: return "denied";
    case Phase::banned: return "banned";
    case Phase::kicked: return "kicked";
    case Phase::closed: return "closed";
    case Phase::notFound: return "notFound";
    case Phase::busy: return "busy";
    case Phase::noAccess: return "noAccess";
    case Phase::failed: return "failed";
  }
  // Reached only by a value outside the enumerators; leaving out a default case lets compilers
  // warn when a new phase has no name.
  return "unknown";
}

GuestApp::GuestApp(GuestClientModel& client, GuestOptions options, MainQueue& queue, Settings& settings,
                   std::function<void(const std::string&)> print)
    : client_(client), options_(std::move(options)), queue_(queue), print_(std::move(print)) {
  window_ = std::make_unique<ContentView>(client_, queue_, settings);
  window_->setWindowTitle(uiText("title"));
  // Room for a 16:9 program picture above the controls; the window may shrink to its minimum.
  window_->resize(960, 640);
  if (options_.report) {
    watch_ = std::make_unique<ModelWatch>(client_, [this] {
      const GuestClientState& state = client_.state();
      // The watch also fires for changes such as the microphone level, so a line is printed only
      // when the phase differs from the last one reported. reportedPhase_ starts as idle, so an
      // initial idle prints nothing.
      if (state.phase != reportedPhase_) {
        reportedPhase_ = state.phase;
        std::string line = std::string("phase ") + phaseName(state.phase);
        // The detail is read only when the phase changes, so it has to be set together with
        // noAccess to appear.
        if (state.phase == Phase::noAccess && !state.noAccessDetail.empty()) line += ": " + state.noAccessDetail;
        report(line);
      }
      if (state.hostPictureSeen != reportedPicture_) {
        // Stores the change to false as well, so a picture that goes and comes back is reported
        // again.
        reportedPicture_ = state.hostPictureSeen;
        if (reportedPicture_) report("the host's program picture is on screen");
      }
    });
  }
}

GuestApp::~GuestApp() = default;

void GuestApp::report(const std::string& line) const {
  if (print_) return print_(line);
  std::printf("%s\n", line.c_str());
  // Stdout sent to a file or pipe is usually block-buffered; flushing lets a reader see each line
  // at once.
  std::fflush(stdout);
}

void GuestApp::start() {
  window_->show();
  if (options_.probe) {
    probe_ = std::make_unique<LatenessProbe>();
    probe_->start();
  }
  askForDevices();
  if (!options_.link.empty()) openURL(QString::fromStdString(options_.link));
  if (options_.join) {
    // As the guest would: with the window up and the code in its field, press Join.
    QTimer::singleShot(0, this, [this] { window_->entry().join(); });
  }
  // Zero or less sets no end. With 10 seconds, finish runs at 10000 ms and the screenshot at 9500
  // ms; for runs under half a second the screenshot time is held at 0.
  if (options_.seconds > 0) {
    const auto total = std::chrono::milliseconds(static_cast<int64_t>(options_.seconds * 1000));
    if (!options_.screenshot.empty()) {
      // Shortly before the end, while the session still runs.
      const auto at = std::max(std::chrono::milliseconds(0), total - std::chrono::milliseconds(500));
      QTimer::singleShot(at, this, [this] {
        const QString path = QString::fromStdString(options_.screenshot);
        const bool room = window_->showingRoom();
        if (saveScreenshot(path)) {
          report("screenshot of the " + std::string(room ? "room" : "entry") + " screen: " + options_.screenshot);
        } else {
          report("screenshot: cannot write " + options_.screenshot);
        }
      });
    }
    QTimer::singleShot(total, this, [this] { finish(); });
  }
}

// The phase is reported before terminate, since leaving the room can change it.
void GuestApp::finish() {
  if (probe_) report(probe_->summary());
  report(std::string("leaving in phase ") + phaseName(client_.state().phase));
  terminate();
}

void GuestApp::askForDevices() {
  // The camera list is read inside the callback, after the refresh. The lambda holds the client
  // and not this object, so only the client has to outlive the request.
  client_.refreshCameras([&client = client_] {
    for (const std::string& line : launchPermissionLines(!client.cameras().empty())) systemLog(line);
  });
}

void GuestApp::openURL(const QString& text) {
  window_->openLink(text);
  // Raising alone does not restore a minimized window.
  if (window_->isMinimized()) window_->showNormal();
  if (QGuiApplication::platformName() != "offscreen") {  // nothing to bring forward on a screen nobody sees
    window_->raise();
    window_->activateWindow();
  }
  // A window manager may refuse the activation; the alert then still marks the window as wanting
  // attention.
  QApplication::alert(window_.get());
}

// May be called more than once: the flag limits the leave to the first call, while quit is
// repeated. The leave is called directly because a queued one might not run once the event loop
// ends.
void GuestApp::terminate() {
  if (!terminated_) {
    terminated_ = true;
    client_.leaveRoom();
  }
  QCoreApplication::quit();
}

// Renders the widget itself instead of reading the screen, so it also works offscreen. The format
// is fixed as PNG whatever the path's extension.
bool GuestApp::saveScreenshot(const QString& path) const { return window_->grab().save(path, "PNG"); }

}  // namespace brevanta
