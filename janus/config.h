// What a Janus session needs to know about its gateway and room.
#pragma once

#include <string>
#include <vector>

namespace brevanta::janus {

// One STUN or TURN server address.
struct IceServerSpec {
  std::string url;
  std::string username;
  std::string credential;
};

struct Config {
  std::string ws;     // WebSocket address of the gateway
  std::string token;  // stamped on every request as "token" when not empty
  std::string room;   // videoroom room id, as text
  std::string pin;    // may be empty
  std::vector<IceServerSpec> iceServers;
};

}  // namespace brevanta::janus
