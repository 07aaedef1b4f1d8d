#include "janus/web_socket_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "janus/session.h"
#include "tests/fixtures/ports.h"

namespace brevanta::janus {
namespace {

using namespace std::chrono_literals;

// A gateway that takes the TCP connection (the kernel completes it into the backlog) and never answers the
// WebSocket handshake: the session's connect fails within the transport's bound, not after a minute.
TEST(WebSocketTransportTest, AGatewayThatNeverAnswersFailsTheConnectWithinItsBound) {
  ::brevanta::testing::SilentTcpListener silent;
  ASSERT_NE(silent.port(), 0);
  Config config;
  config.ws = "ws://127.0.0.1:" + std::to_string(silent.port()) + "/";
  auto session = Session::create(std::make_unique<WebSocketTransport>(), config);
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::string> error;
  const auto began = std::chrono::steady_clock::now();
  session->connect([&](const std::string& e) {
    std::lock_guard lock(m);
    error = e;
    cv.notify_all();
  });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return error.has_value(); })) << "the connect still waits after 20 s";
    EXPECT_EQ(*error, "open timed out");
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("connect to a silent gateway failed after %.2f s\n", took);
  // A bound much shorter would fail a gateway that is merely slow over TLS.
  EXPECT_GE(took, 5.0);
  session->close();
}

}  // namespace
}  // namespace brevanta::janus
