#include "janus/web_socket_transport.h"

namespace brevanta::janus {

namespace {

// A gateway that takes the connection and never answers would otherwise hold a join for the WebSocket's
// default minute; a gateway that answers at all opens within a fraction of this, TLS included.
constexpr std::chrono::milliseconds kOpenBound{10'000};

}  // namespace

void WebSocketTransport::open(const std::string& address, const std::string& subprotocol) {
  socket_.open(address, subprotocol, WebSocket::Callbacks{onOpen, onText, onClose}, kOpenBound);
}

void WebSocketTransport::send(const std::string& text) { socket_.send(text); }

void WebSocketTransport::close() { socket_.close(); }

}  // namespace brevanta::janus
