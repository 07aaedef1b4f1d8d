/*
 * Turns address texts into ICE servers, one entry at a time. Each address is cut from the outside
 * in: the scheme up to the first colon, the query from the question mark, then host and port from
 * what remains. The first problem ends that entry with a reason, which is logged, and the loop
 * goes on with the next one.
 */
#include "janus/peer_configuration.h"

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "janus/log.h"

namespace brevanta::janus {

namespace {

// The outcome for one address: `error` is filled exactly when `server` is empty.
struct Parsed {
  std::optional<rtc::IceServer> server;
  std::string error;
};

// A decimal port as the address writes it: leading blanks and a sign allowed, trailing text ignored.
// A port the ICE agent cannot use (0, negative, above 65535) is an error, not a wrapped 16-bit value.
std::optional<uint16_t> parsePort(std::string_view text, std::string* error) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t digitsStart = i;
  uint32_t value = 0;
  bool tooLarge = false;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    // The cap is put back after every further digit, so the largest value ever formed is 65536 *
    // 10 + 9 = 655369, far inside 32 bits.
    if (value > 65535) {
      tooLarge = true;
      value = 65536;  // keeps reading the digits without overflowing
    }
  }
  // Also reached for an empty text or a lone sign, as in an address that ends in its colon.
  if (i == digitsStart) {
    *error = "port is not a number: \"" + std::string(text) + "\"";
    return std::nullopt;
  }
  if (negative || tooLarge || value == 0) {
    *error = "port out of range: \"" + std::string(text) + "\"";
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

Parsed parseServer(const IceServerSpec& entry) {
  Parsed out;
  std::string_view url = entry.url;
  std::string_view scheme = "stun";
  std::string_view rest = url;
  if (const size_t colon = url.find(':'); colon != std::string_view::npos) {
    scheme = url.substr(0, colon);
    rest = url.substr(colon + 1);
  }
  std::string_view query;
  // The query goes before the port is looked for, so a colon inside it cannot be taken for the
  // port separator.
  if (const size_t mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  const bool secure = scheme == "turns" || scheme == "stuns";
  uint16_t port = secure ? 5349 : 3478;

  std::string_view host = rest;
  std::optional<std::string_view> portText;
  if (!rest.empty() && rest.front() == '[') {
    // An IPv6 literal: its own colons are not the port separator.
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) {
      out.error = "unclosed IPv6 address in " + entry.url;
      return out;
    }
    // For "[2001:db8::1]:3480" the bracket closes at index 12, so the 11 characters from index 1
    // are the host and ":3480" is left over.
    host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        out.error = "text after the IPv6 address in " + entry.url;
        return out;
      }
      portText = after.substr(1);
    }
  } else if (const size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    // The last colon separates the port, so ":3478" gives an empty host, which is refused below.
    host = rest.substr(0, colon);
    portText = rest.substr(colon + 1);
  }
  if (portText) {
    const auto parsed = parsePort(*portText, &out.error);
    if (!parsed) return out;
    port = *parsed;
  }
  if (host.empty()) {
    out.error = "no host in " + entry.url;
    return out;
  }

  if (scheme == "stun" || scheme == "stuns") {
    out.server.emplace(std::string(host), port);
    return out;
  }
  rtc::IceServer::RelayType relay = rtc::IceServer::RelayType::TurnUdp;
  // The scheme is tested before the query, so "turns" stays TLS even with "transport=tcp".
  if (scheme == "turns") {
    relay = rtc::IceServer::RelayType::TurnTls;
  } else if (query.find("transport=tcp") != std::string_view::npos) {
    relay = rtc::IceServer::RelayType::TurnTcp;
  }
  out.server.emplace(std::string(host), port, entry.username, entry.credential, relay);
  return out;
}

}  // namespace

rtc::Configuration makeConfiguration(const std::vector<IceServerSpec>& servers, bool disableAutoNegotiation) {
  rtc::Configuration configuration;
  configuration.disableAutoNegotiation = disableAutoNegotiation;
  for (const IceServerSpec& entry : servers) {
    Parsed parsed = parseServer(entry);
    if (parsed.server) {
      configuration.iceServers.push_back(std::move(*parsed.server));
    } else {
      // The reason may quote the address or its port text but not the entry's username or
      // credential, so those stay out of the log.
      log("ice server skipped: " + parsed.error);
    }
  }
  return configuration;
}

}  // namespace brevanta::janus
