// Test seam: lets a test lose (or hold up) chosen packets on their way in, before SRTP and any track's
// chain, to show the receive side's repair. Unset (the program's case) it costs one atomic load.
#pragma once

#include <functional>

#include "rtc/message.h"

namespace brevanta::rtc {

// Sees every received RTP (Binary) and RTCP (Control) packet, still protected: only the fixed header is
// readable. Returns true for a packet to drop. Process-wide; runs on the connections' transport threads.
using IncomingPacketFilter = std::function<bool(const Message& packet)>;

// An empty filter removes it. Only tests call this.
void setIncomingPacketFilterForTesting(IncomingPacketFilter filter);

// Used by the peer connection: true when a test filter wants this packet gone.
bool incomingPacketFilteredOut(const Message& packet);

}  // namespace brevanta::rtc
