/*
 * Builds the https base URL from the configured host, or from the built-in default when the
 * setting has no value, and returns nothing if the host fails validation. A valid host is a
 * bracketed IPv6 address or a DNS-style name, each with an optional port.
 */
#include "session/service_host.h"

#include <arpa/inet.h>

#ifndef BREVANTA_SERVICE_HOST
// Applies only when the build has not defined its own default, which must pass the same check.
#define BREVANTA_SERVICE_HOST "studio.brevanta.example"
#endif

namespace brevanta {

namespace {

bool isDnsName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    // The last label runs to the end of the name. "a..b" and a trailing dot both give an empty
    // label, which is refused.
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool isIPv6(std::string_view address) {
  if (address.empty() || address.size() >= INET6_ADDRSTRLEN) return false;
  // inet_pton needs a terminated string, which a view does not guarantee.
  const std::string text(address);
  in6_addr parsed;
  return inet_pton(AF_INET6, text.c_str(), &parsed) == 1;
}

bool isPort(std::string_view port) {
  // Five digits at most keep the value within 99999, so the sum cannot overflow.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

std::string_view defaultServiceHost() { return BREVANTA_SERVICE_HOST; }

bool isValidServiceHost(std::string_view host) {
  std::string_view port;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || !isIPv6(host.substr(1, close - 1))) return false;
    const std::string_view rest = host.substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && isPort(rest.substr(1));
  }
  const size_t colon = host.find(':');
  // Splits at the first colon, so an unbracketed "::1" leaves ":1" as the port and is refused.
  if (colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    if (!isPort(port)) return false;
  }
  return isDnsName(host);
}

std::optional<std::string> serviceBaseURL(const Settings& settings) {
  const std::string host = settings.string(kServiceHostKey).value_or(std::string(defaultServiceHost()));
  if (!isValidServiceHost(host)) return std::nullopt;
  return "https://" + host;
}

}  // namespace brevanta
