// The Janus transport over the platform's WebSocket client.
#pragma once

#include "janus/transport.h"
#include "platform/web_socket.h"

namespace brevanta::janus {

class WebSocketTransport final : public Transport {
public:
  void open(const std::string& address, const std::string& subprotocol) override;
  void send(const std::string& text) override;
  void close() override;

private:
  WebSocket socket_;
};

}  // namespace brevanta::janus
