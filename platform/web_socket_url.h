// The parts of a ws:// or wss:// address that a WebSocket client needs to connect.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brevanta {

struct WebSocketUrl {
  bool secure = false;      // wss
  std::string host;         // without the brackets of an IPv6 literal
  std::string port;         // decimal; the scheme's default when the address names none
  std::string target;       // path and query, "/" at least
  bool hostIsAddress = false;  // an IP literal: no SNI, and the certificate is checked for the address
};

// Nothing for anything but a well-formed ws:// or wss:// address (scheme case-insensitive, no user info,
// port 1 to 65535).
std::optional<WebSocketUrl> parseWebSocketUrl(std::string_view address);

}  // namespace brevanta
