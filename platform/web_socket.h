// A WebSocket client connection (ws and wss) with one io thread of its own.
//
// Callbacks run on that thread, one at a time, in order: onOpen, then onText per message (the next message
// is not read before onText returns), then at most one onClose with the first failure's reason. Nothing is
// delivered once close() has been called. TLS uses the system's CA store (SSL_CERT_FILE and SSL_CERT_DIR
// are honoured), sends SNI and checks the certificate against the host name or address.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace brevanta {

class WebSocket {
public:
  struct Callbacks {
    std::function<void()> onOpen;
    std::function<void(const std::string&)> onText;  // binary messages arrive here too, bytes unchanged
    std::function<void(const std::string&)> onClose;
  };

  static constexpr size_t kMaxMessageBytes = 8 * 1024 * 1024;
  static constexpr std::chrono::milliseconds kDefaultOpenTimeout{60'000};

  WebSocket();
  // As close(); never waits: the io thread finishes the close on its own and is joined by the thread
  // reaper, so destroying the last owner on the main thread costs nothing.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Connects to a ws:// or wss:// address offering `subprotocol` (none when empty). A connection that is
  // not open within `openTimeout` (connect, TLS and WebSocket handshakes together) ends with onClose. An
  // earlier connection of this object is closed first.
  void open(const std::string& address, const std::string& subprotocol, Callbacks callbacks,
            std::chrono::milliseconds openTimeout = kDefaultOpenTimeout);
  // Queues one text message; dropped unless the connection is open. Any thread.
  void send(std::string text);
  // Sends close code 1000 and ends the connection; no callback runs afterwards. Any thread, any number
  // of times.
  void close();

  class Connection;  // opaque; public only so that the implementation's helpers can name it

private:
  void finishThread();

  std::shared_ptr<Connection> connection_;
  std::thread thread_;
};

}  // namespace brevanta
