// Where the studio's web service is: the setting "brevanta.service.host" ("host" or "host:port"), or the
// build's default. The scheme is always https.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/settings.h"

namespace brevanta {

inline constexpr const char* kServiceHostKey = "brevanta.service.host";

std::string_view defaultServiceHost();
// A DNS name, an IPv4 address or a bracketed IPv6 address, with an optional port 1-65535; nothing else
// (no scheme, user, path, query or white space), so the setting cannot redirect a request elsewhere.
bool isValidServiceHost(std::string_view host);
// "https://<host>", or none when the host setting is not valid.
std::optional<std::string> serviceBaseURL(const Settings& settings);

}  // namespace brevanta
