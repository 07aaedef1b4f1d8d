// brevanta-guest: the guest application. A later launch hands its link to the running one and exits.
#include <unistd.h>

#include <QApplication>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ui/content_view.h"
#include "ui/icons.h"
#include "app/guest_app.h"
#include "app/guest_options.h"
#include "app/instance_link.h"
#include "app/termination_signals.h"
#include "link/bv_video_encoder.h"
#include "platform/freed_memory.h"
#include "platform/http_client.h"
#include "platform/main_queue.h"
#include "platform/settings.h"
#include "platform/synthetic_camera.h"
#include "platform/system_log.h"
#include "session/guest_client.h"
#include "session/guest_client_parts.h"
#include "session/network_log.h"
#include "ui/access_text.h"
#include "ui/main_queue_pump.h"
#include "ui/ui_text.h"

using namespace brevanta;

// Exit statuses: 0 after help or a delivered link, 2 for arguments that do not parse, 1 when
// another instance holds the lock but the link was not delivered, otherwise what the event loop
// returned.
int main(int argc, char** argv) {
  keepLargeBlocksOutOfArenas();
  std::string error;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::optional<GuestOptions> parsed = parseGuestOptions(args, &error);
  if (!parsed || parsed->help) {
    if (!parsed) std::fprintf(stderr, "brevanta-guest: %s\n", error.c_str());
    std::fputs(kGuestUsage, parsed ? stdout : stderr);
    return parsed ? 0 : 2;
  }
  const GuestOptions options = *parsed;

  // Before any window, camera or sound: a second launch only hands its link over.
  std::unique_ptr<InstanceLink> instance;
  // Without a folder `instance` stays null and this launch runs alone, neither claiming nor
  // listening.
  if (const auto folder = privateRuntimeFolder(&error)) {
    instance = std::make_unique<InstanceLink>(*folder);
    if (!instance->claim()) {
      // A launch without a link hands over an empty text. The call can block for the default
      // patience of five seconds while the lock's holder is still starting.
      switch (instance->handOver(options.link)) {
        case HandOver::delivered:
          if (options.report) std::printf("handed the link to the running Brevanta Guest\n");
          return 0;
        case HandOver::noListener:
        case HandOver::refused:
          std::fprintf(stderr, "brevanta-guest: another Brevanta Guest runs but did not take the link\n");
          return 1;
      }
    }
  } else {
    systemLog("Brevanta Guest: no private runtime folder (" + error + "); opened links are not shared");
  }

  // Started only past the hand-over, so a launch that merely passes its link on never begins the
  // probe.
  BVVideoEncoder::startHevcProbe();
  QApplication app(argc, argv);
  QApplication::setApplicationName("brevanta-guest");
  QApplication::setDesktopFileName("brevanta-guest");
  applyDarkStyle(app);
  startIconSearch();
  MainQueuePump pump(MainQueue::shared());
  {
    DesktopSettings desktop = DesktopSettings::fromEnvironment();
    // The name is read before the settings are moved away below.
    systemLog("Brevanta Guest: desktop settings: " + (desktop.name().empty() ? "none known" : desktop.name()));
    useDesktopSettings(std::move(desktop));
  }

  Settings& settings = Settings::standard();
  HttpClient http(MainQueue::shared());
  std::shared_ptr<CameraSystem> cameras;
  if (options.syntheticCamera) cameras = std::make_shared<SyntheticCameraSystem>();
  GuestClientParts parts = standardGuestClientParts(http, settings, nullptr, cameras);
  if (options.report) {
    // This replaces the standard hook, so it has to call appendNetworkLog itself to keep the log.
    // The flush matters when standard output is a pipe: buffered lines would reach a reading
    // script late.
    parts.networkLog = [](const std::string& line) {
      appendNetworkLog(line);
      std::printf("statistics: %s\n", line.c_str());
      std::fflush(stdout);
    };
  }
  std::shared_ptr<GuestClient> client = GuestClient::create(std::move(parts));

  // Declared after `client`, which it uses by reference, so it is destroyed first.
  GuestApp guest(*client, options);
  client->setAttentionHook([&guest] {
    QApplication::alert(&guest.window());
    QApplication::beep();
  });
  if (instance) {
    // Listening waits until `guest` exists to receive the texts. Connections are served by the
    // event loop, which has not started, so no text can arrive before the connect below. A failure
    // is only logged: the program still works, but later launches cannot reach it.
    if (const std::string why = instance->listen(); !why.empty()) {
      systemLog("Brevanta Guest: opened links cannot be handed over: " + why);
    }
    QObject::connect(instance.get(), &InstanceLink::textReceived, &guest, &GuestApp::openURL);
  }
  TerminationSignals terminations;
  QObject::connect(&terminations, &TerminationSignals::received, &guest, [&guest](int signal) {
    systemLog("Brevanta Guest: signal " + std::to_string(signal) + ", leaving");
    guest.terminate();
  });
  // A signal calls terminate above and the end of the loop calls it here, so it must bear being
  // called twice.
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &guest, &GuestApp::terminate);

  // Started last, with the hand-over, signal and quit connections already in place.
  guest.start();
  const int status = app.exec();
  // Whatever ended the loop, the room is left before the process goes (the host sees a leave).
  client->leaveRoom();
  return status;
}
