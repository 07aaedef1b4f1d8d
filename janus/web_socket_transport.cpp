#include "janus/web_socket_transport.h"

namespace brevanta::janus {

void WebSocketTransport::open(const std::string& address, const std::string& subprotocol) {
  socket_.open(address, subprotocol, WebSocket::Callbacks{onOpen, onText, onClose});
}

void WebSocketTransport::send(const std::string& text) { socket_.send(text); }

void WebSocketTransport::close() { socket_.close(); }

}  // namespace brevanta::janus
