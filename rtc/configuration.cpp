/*
 * Sets the server type from the arguments given: a bare host and port make a STUN entry with empty
 * credentials, a username and password a TURN one.
 */
#include "rtc/configuration.h"

#include <utility>

namespace brevanta::rtc {

IceServer::IceServer(std::string hostname, uint16_t port)
    : hostname(std::move(hostname)), port(port), type(Type::Stun) {}

IceServer::IceServer(std::string hostname, uint16_t port, std::string username, std::string password,
                     RelayType relayType)
    : hostname(std::move(hostname)),
      port(port),
      type(Type::Turn),
      username(std::move(username)),
      password(std::move(password)),
      relayType(relayType) {}

}  // namespace brevanta::rtc
