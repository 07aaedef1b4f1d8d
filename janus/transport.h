// The text-message channel under a Janus session.
#pragma once

#include <functional>
#include <string>

namespace brevanta::janus {

class Transport {
public:
  virtual ~Transport() = default;

  // Starts connecting; later onOpen, onText per message and at most one onClose, all on one thread.
  virtual void open(const std::string& address, const std::string& subprotocol) = 0;
  // Queues one text message; dropped when the transport is not open.
  virtual void send(const std::string& text) = 0;
  // Ends the connection; no onClose follows.
  virtual void close() = 0;

  // Set before open(); later changes do not reach an open connection.
  std::function<void()> onOpen;
  std::function<void(const std::string& text)> onText;
  std::function<void(const std::string& reason)> onClose;
};

}  // namespace brevanta::janus
