// For tests of two local peers: they need the veth pair that scripts/netns-run makes, since ICE never
// gathers on loopback and tests must not send on the machine's real interfaces.
#pragma once

#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace brevanta::rtc::testing {

// Empty when the test runs inside scripts/netns-run; otherwise the reason it cannot.
inline std::string netnsProblem() {
  const char* flag = std::getenv("BREVANTA_NETNS");
  if (!flag || std::string_view(flag) != "1") {
    return "needs the private network namespace: run inside scripts/netns-run";
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "getifaddrs failed";
  bool found = false;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      found = found || std::string_view(text) == "10.99.0.1";
    }
  }
  freeifaddrs(list);
  return found ? std::string() : "10.99.0.1 is missing: run inside scripts/netns-run";
}

}  // namespace brevanta::rtc::testing
