// Helpers shared by the tests that talk to a real gateway: waiting for a condition, and a Janus session
// connected over the WebSocket transport.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "janus/session.h"
#include "janus/web_socket_transport.h"

namespace brevanta::janus::testing {

inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A session whose create the gateway answered, or null with the reason in `error`.
inline std::shared_ptr<Session> openSession(const Config& config, std::string* error = nullptr,
                                            std::chrono::seconds timeout = std::chrono::seconds(10)) {
  auto session = Session::create(std::make_unique<WebSocketTransport>(), config);
  auto connected = std::make_shared<std::promise<std::string>>();
  session->connect([connected](const std::string& e) { connected->set_value(e); });
  auto result = connected->get_future();
  std::string why = result.wait_for(timeout) == std::future_status::ready ? result.get() : "no answer";
  if (why.empty()) return session;
  if (error) *error = "janus connect: " + why;
  session->close();
  return nullptr;
}

}  // namespace brevanta::janus::testing
