#pragma once
// What a peer connection is made from: its ICE servers and whether it answers offers by itself.

#include <cstdint>
#include <string>
#include <vector>

namespace brevanta::rtc {

struct IceServer {
  enum class Type { Stun, Turn };
  enum class RelayType { TurnUdp, TurnTcp, TurnTls };

  IceServer(std::string hostname, uint16_t port);
  IceServer(std::string hostname, uint16_t port, std::string username, std::string password,
            RelayType relayType = RelayType::TurnUdp);

  std::string hostname;
  uint16_t port;
  Type type;
  std::string username;
  std::string password;
  RelayType relayType = RelayType::TurnUdp;
};

struct Configuration {
  std::vector<IceServer> iceServers;
  // When set, a remote offer is not answered by itself; the owner calls setLocalDescription.
  bool disableAutoNegotiation = false;
};

}  // namespace brevanta::rtc
