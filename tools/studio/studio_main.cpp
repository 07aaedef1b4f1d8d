// brevanta-studio: the studio web service for tests and the local demo. Runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/studio/studio_options.h"
#include "tools/studio/test_certificates.h"
#include "tools/studio/web_service.h"

using namespace brevanta::studio;

int main(int argc, char** argv) {
  StudioOptions options;
  const std::string error = parseStudioOptions(std::vector<std::string>(argv + 1, argv + argc), options);
  // Bad options exit with 2, failures later on with 1.
  if (!error.empty()) {
    std::fprintf(stderr, "brevanta-studio: %s\n%s", error.c_str(), kStudioUsage);
    return 2;
  }
  if (options.help) {
    std::fputs(kStudioUsage, stdout);
    return 0;
  }
  // Files are written only when HTTPS is asked for and the set is missing; an existing set is
  // reused.
  if (options.web.httpsPort && !options.web.certificates.exist()) {
    if (auto e = writeTestCertificates(options.certDir); !e.empty()) {
      std::fprintf(stderr, "brevanta-studio: %s\n", e.c_str());
      return 1;
    }
  }

  // Blocked before any thread starts, so that only sigwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Threads inherit this mask, so the service's threads leave both signals pending until sigwait
  // takes one.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  WebService service(options.web);
  // Room, scripts and speed limits are in place before start(), so the first request already meets
  // them.
  service.joinDesk().setDefaultRoom(options.room, options.lobbyWaits);
  for (auto& [code, replies] : options.scripts) service.joinDesk().script(code, replies);
  service.setSpeedTest(options.speedTest);
  if (auto e = service.start(); !e.empty()) {
    std::fprintf(stderr, "brevanta-studio: %s\n", e.c_str());
    return 1;
  }
  // The port comes from the service, as 0 in the options asks for any free one.
  if (options.web.httpPort) std::printf("brevanta-studio: http on %s:%u\n", options.web.address.c_str(), service.httpPort());
  if (options.web.httpsPort) {
    std::printf("brevanta-studio: https on %s (brevanta.service.host)\n", service.httpsHost().c_str());
    std::printf("brevanta-studio: SSL_CERT_FILE=%s\n", options.web.certificates.authority.c_str());
  }
  // Into a pipe stdout is fully buffered, so without the flush a script waiting for these lines
  // could see nothing until exit.
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  service.stop();
  return 0;
}
