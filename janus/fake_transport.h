// A Transport for tests and fuzz targets that plays the gateway in-process: it keeps what the session
// wrote and hands out the callbacks through which replies are fed back. Header only, so that none of it
// ends up in the janus library.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "janus/transport.h"

namespace brevanta::janus::testing {

// What the session wrote to its transport, and the transport's callbacks to feed it replies.
struct Wire {
  std::vector<std::string> sent;
  std::function<void()> onOpen;
  std::function<void(const std::string&)> onText;
};

class FakeTransport final : public Transport {
public:
  explicit FakeTransport(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}
  void open(const std::string&, const std::string&) override {
    wire_->onOpen = onOpen;
    wire_->onText = onText;
  }
  void send(const std::string& text) override { wire_->sent.push_back(text); }
  void close() override {}

private:
  std::shared_ptr<Wire> wire_;
};

}  // namespace brevanta::janus::testing
