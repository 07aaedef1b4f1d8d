// DTLS 1.2 with the DTLS-SRTP extension over datagrams that the owner carries (OpenSSL 3).
//
// Datagrams from the peer go in through receive() (a memory BIO); datagrams to the peer leave through
// the `send` handler (our own BIO). Not thread-safe: the owner calls every member, and receives every
// handler call, on its one transport thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rtc/srtp.h"

namespace brevanta::rtc {

class DtlsTransport {
public:
  enum class Role { Client, Server };
  enum class State { Handshaking, Connected, Failed, Closed };

  struct Handlers {
    std::function<void(const std::byte* data, size_t size)> send;
    // Connected once the keys are ready; Failed with a reason (handshake error, wrong certificate, too
    // many retransmissions); Closed when the peer sent close_notify or close() was called.
    std::function<void(State state, const std::string& reason)> stateChanged;
  };

  // `remoteFingerprint` is the peer's sha-256 a=fingerprint value; its certificate must match it.
  DtlsTransport(Role role, std::string remoteFingerprint, Handlers handlers);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  Role role() const;
  State state() const;
  // A client sends its first flight; a server waits for one.
  void start();
  void receive(const std::byte* data, size_t size);
  // Milliseconds until handleTimeout() is due; nullopt while no retransmission is pending.
  std::optional<long> timeoutMillis();
  void handleTimeout();
  // Sends close_notify when connected; no handler is called.
  void close();
  // The negotiated profile and keys; set once Connected.
  std::optional<SrtpKeys> srtpKeys() const;

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace brevanta::rtc
