// The peer-connection configuration made from the room's STUN and TURN addresses.
#pragma once

#include <vector>

#include "janus/config.h"
#include "rtc/configuration.h"

namespace brevanta::janus {

// One server per good address, in list order; an address that cannot be used is skipped with the log
// line "ice server skipped: " and the reason. The publisher passes true, the subscriber false.
rtc::Configuration makeConfiguration(const std::vector<IceServerSpec>& servers, bool disableAutoNegotiation);

}  // namespace brevanta::janus
