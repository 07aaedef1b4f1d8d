#include "platform/web_socket_url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace brevanta {

namespace {

// Only the text is lowered, so the prefix must be given in lower case.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

bool isIpAddress(const std::string& host) {
  // 16 bytes hold an IPv6 address, the larger of the two results.
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool validPort(std::string_view port) {
  // At most five digits, so std::stoi sees 99999 at worst and cannot overflow.
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const int value = std::stoi(std::string(port));
  return value >= 1 && value <= 65535;
}

bool validHostName(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

}  // namespace

std::optional<WebSocketUrl> parseWebSocketUrl(std::string_view address) {
  WebSocketUrl url;
  if (startsWithNoCase(address, "wss://")) {
    url.secure = true;
    address.remove_prefix(6);
  } else if (startsWithNoCase(address, "ws://")) {
    address.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  const size_t authorityEnd = address.find_first_of("/?#");
  std::string_view authority = address.substr(0, authorityEnd);
  std::string_view rest = authorityEnd == std::string_view::npos ? std::string_view() : address.substr(authorityEnd);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (!validPort(port)) return std::nullopt;
    }
    // Brackets are for IPv6 only: an IPv4 address inside them passes the first test but has no
    // colon.
    if (!isIpAddress(url.host) || url.host.find(':') == std::string::npos) return std::nullopt;
  } else {
    // An IPv6 address without brackets is refused: "::1" splits at its first colon and leaves
    // ":1", which is no valid port.
    const size_t colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      // A colon with nothing behind it fails here too, as an empty port is not valid.
      if (!validPort(port)) return std::nullopt;
    }
    if (!validHostName(url.host)) return std::nullopt;
  }
  url.hostIsAddress = isIpAddress(url.host);
  url.port = port.empty() ? (url.secure ? "443" : "80") : std::string(port);

  // The fragment never goes to the server.
  rest = rest.substr(0, rest.find('#'));
  if (rest.empty()) {
    url.target = "/";
  } else if (rest.front() == '?') {
    url.target = "/" + std::string(rest);
  } else {
    url.target = std::string(rest);
  }
  // The target goes into the request line, where a space would end it early and a line break would
  // start a header of the caller's making.
  if (std::any_of(url.target.begin(), url.target.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return std::nullopt;
  }
  return url;
}

}  // namespace brevanta
