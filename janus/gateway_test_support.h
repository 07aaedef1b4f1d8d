// Helpers shared by the tests that talk to a real gateway: waiting for a condition, a Janus session
// connected over the WebSocket transport, a video publisher and a subscription.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "janus/publisher.h"
#include "janus/session.h"
#include "janus/subscriber.h"
#include "janus/web_socket_transport.h"
#include "rtc/byte_io.h"
#include "rtc/incoming_packet_filter.h"

namespace brevanta::janus::testing {

inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Janus keeps nothing to send a subscriber again until the receiver reports show it a round trip of a
// millisecond or more (it sizes what it keeps by that round trip, and starts from none); inside one
// namespace the round trip is ~0 ms, and a subscriber may go a minute without a single repair. While this
// lives, each sender report is held 3 ms on arrival, as a real path's round trip would. Process-wide.
class RealRoundTrip {
public:
  RealRoundTrip() {
    rtc::setIncomingPacketFilterForTesting([](const rtc::Message& packet) {
      if (packet.type == rtc::Message::Control && packet.size() >= 2 && rtc::u8(packet.data() + 1) == 200)
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      return false;
    });
  }
  ~RealRoundTrip() { rtc::setIncomingPacketFilterForTesting(nullptr); }
  RealRoundTrip(const RealRoundTrip&) = delete;
  RealRoundTrip& operator=(const RealRoundTrip&) = delete;
};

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

// A publisher of one H.264 video track whose connection is up, or null with the reason in `error`.
// `onKeyframeRequest` is installed before the start.
inline std::shared_ptr<Publisher> publishVideo(const std::shared_ptr<Session>& session, const std::string& display,
                                               std::string* error,
                                               std::chrono::seconds timeout = std::chrono::seconds(20),
                                               std::function<void()> onKeyframeRequest = nullptr) {
  auto publisher = Publisher::create(session);
  publisher->onKeyframeRequest = std::move(onKeyframeRequest);
  auto up = std::make_shared<std::promise<void>>();
  auto once = std::make_shared<std::once_flag>();
  Publisher::Events events;
  events.onConnection = [up, once](bool isUp) {
    if (isUp) std::call_once(*once, [&] { up->set_value(); });
  };
  Publisher::Options options;
  options.display = display;
  options.video = true;
  options.codec = VideoCodec::H264;
  publisher->start(options, events, [](const std::string&) {});
  if (up->get_future().wait_for(timeout) == std::future_status::ready) return publisher;
  if (error) *error = "the publisher's connection never came up";
  publisher->stop();
  return nullptr;
}

// Starts `subscriber` on the feed; the start's first completion ("" on success, or "no answer").
inline std::string subscribe(Subscriber& subscriber, const std::string& feedId,
                             std::chrono::seconds timeout = std::chrono::seconds(20)) {
  auto done = std::make_shared<std::promise<std::string>>();
  auto once = std::make_shared<std::once_flag>();
  subscriber.start(feedId, [done, once](const std::string& e) { std::call_once(*once, [&] { done->set_value(e); }); });
  auto result = done->get_future();
  return result.wait_for(timeout) == std::future_status::ready ? result.get() : "no answer";
}

}  // namespace brevanta::janus::testing
