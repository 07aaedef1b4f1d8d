// The studio's web service on this machine: the join endpoint (answers from a JoinDesk) and the speed-test
// endpoints, over HTTP and HTTPS, each connection served on its own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tools/studio/join_desk.h"
#include "tools/studio/test_certificates.h"

namespace brevanta::studio {

inline constexpr const char* kJoinPath = "/api/brevanta/guest/join";
inline constexpr const char* kSpeedDownPath = "/api/brevanta/speedtest/down";
inline constexpr const char* kSpeedUpPath = "/api/brevanta/speedtest/up";

struct SpeedTestBehaviour {
  int downStatus = 200;
  int upStatus = 200;
  bool emptyDownBody = false;      // a 200 without the bytes asked for
  double downBytesPerSecond = 0;   // 0: as fast as the connection goes
  double upBytesPerSecond = 0;     // the answer to an upload is held back to this rate
  uint64_t downExtraBytes = 0;     // a download sends this much more than it was asked for
};

struct WebServiceOptions {
  std::string address = "127.0.0.1";
  std::optional<uint16_t> httpPort;   // 0: any free port
  std::optional<uint16_t> httpsPort;  // 0: any free port; needs `certificates`
  CertificateFiles certificates;
};

class WebService {
public:
  explicit WebService(WebServiceOptions options);
  // Stops.
  ~WebService();
  WebService(const WebService&) = delete;
  WebService& operator=(const WebService&) = delete;

  // Listens on the chosen ports; returns why it cannot, or an empty text.
  std::string start();
  // Closes the listeners and every open connection, and waits for their threads.
  void stop();

  uint16_t httpPort() const;
  uint16_t httpsPort() const;
  // "address:port" of the HTTPS listener: the form of the guest's service-host setting.
  std::string httpsHost() const;

  JoinDesk& joinDesk();
  void setSpeedTest(const SpeedTestBehaviour& behaviour);

  struct Counters {
    size_t downloads = 0;
    size_t uploads = 0;
    size_t uploadedBytes = 0;
  };
  Counters counters() const;

  struct Impl;  // opaque; public only so that the implementation's helpers can name it

private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace brevanta::studio
