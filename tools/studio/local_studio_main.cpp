// brevanta-local-studio: the whole test studio on this machine in one command: a private Janus gateway, the
// studio's web service (join and speed test over HTTPS under a fresh test authority) and a host on the host
// link that publishes the program and every guest's return mix. Run it inside the private network
// namespace (scripts/studio does). Prints how a guest reaches it, then the roster and the guests' reports;
// reads wishes as command lines on stdin ("help" lists them).
//   brevanta-local-studio [--code CODE] [--size WxH] [--fps N] [--seconds N] [--info FILE]
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "link/bv_video_encoder.h"
#include "tests/fixtures/janus_gateway.h"
#include "tools/studio/local_studio.h"
#include "tools/studio/studio_host.h"

using namespace brevanta;
using namespace brevanta::studio;

namespace {

std::atomic<bool> quit{false};

void onSignal(int) { quit = true; }

int usage(const char* self) {
  std::fprintf(stderr, "usage: %s [--code CODE] [--size WxH] [--fps N] [--seconds N] [--info FILE]\n", self);
  return 2;
}

// A room code as invite links carry it: 8 to 20 of A-Z, a-z, 2-7 and '-'.
bool validCode(const std::string& code) {
  if (code.size() < 8 || code.size() > 20) return false;
  for (char c : code) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7') || c == '-')) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  BVVideoEncoder::startHevcProbe();
  std::string code = "LOCAL-STUDIO";
  std::string infoPath;
  double seconds = 0;
  StudioHostOptions hostOptions;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!value) return usage(argv[0]);
    ++i;
    if (arg == "--code") {
      code = value;
    } else if (arg == "--size") {
      if (std::sscanf(value, "%dx%d", &hostOptions.width, &hostOptions.height) != 2) return usage(argv[0]);
    } else if (arg == "--fps") {
      hostOptions.fps = std::atoi(value);
    } else if (arg == "--seconds") {
      seconds = std::strtod(value, nullptr);
    } else if (arg == "--info") {
      infoPath = value;
    } else {
      return usage(argv[0]);
    }
  }
  if (!validCode(code) || hostOptions.width < 160 || hostOptions.height < 90 || hostOptions.width > 3840 ||
      hostOptions.height > 2160 || hostOptions.fps < 1 || hostOptions.fps > 60 || seconds < 0) {
    std::fprintf(stderr, "brevanta-local-studio: option out of range\n");
    return 2;
  }
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);

  testing::JanusGateway gateway;
  std::string error;
  if (!gateway.start(&error)) {
    std::fprintf(stderr, "brevanta-local-studio: gateway: %s\n(run it through scripts/studio)\n", error.c_str());
    return 1;
  }
  LocalStudio web;
  if (auto e = web.start(); !e.empty()) {
    std::fprintf(stderr, "brevanta-local-studio: web service: %s\n", e.c_str());
    return 1;
  }
  RoomAnswer answer;
  answer.janusWs = gateway.wsUrl();
  answer.room = "1234";
  answer.pin = "4321";
  answer.tag = "local";
  web.joinDesk().setDefaultRoom(answer);

  const std::string info = "BREVANTA_SERVICE_HOST=" + web.httpsHost() + "\nBREVANTA_ROOM_CODE=" + code +
                           "\nBREVANTA_INVITE=https://" + web.httpsHost() + "/join/" + code +
                           "\nSSL_CERT_FILE=" + web.certificates().authority.string() +
                           "\nBREVANTA_JANUS_WS=" + gateway.wsUrl() + "\n";
  std::printf("brevanta-local-studio: ready\n%s", info.c_str());
  std::fflush(stdout);
  if (!infoPath.empty()) {
    // Written whole under a temporary name, so a waiting script never reads half of it.
    const std::string temporary = infoPath + ".part";
    std::ofstream(temporary) << info;
    std::rename(temporary.c_str(), infoPath.c_str());
  }

  auto room = BVLinkRoom::roomFromJSON(nlohmann::json::parse(answer.toJsonText()));
  StudioHost host(room, hostOptions);
  host.start();

  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::string pending;
  bool stdinOpen = true;
  while (!quit && (seconds == 0 || std::chrono::steady_clock::now() < end)) {
    if (!stdinOpen) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (poll(&in, 1, 200) <= 0) continue;
    char buffer[512];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
      stdinOpen = false;  // no console: keep serving until a signal or the time is up
      continue;
    }
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      if (line == "quit") quit = true;
      else std::printf("%s\n", host.command(line).c_str());
      std::fflush(stdout);
    }
    if (pending.size() > 4096) pending.clear();
  }
  std::printf("%s\n", host.command("latency").c_str());
  host.stop();
  gateway.stop();
  if (!infoPath.empty()) std::remove(infoPath.c_str());
  return 0;
}
