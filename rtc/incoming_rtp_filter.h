// Test seam: lets a test lose chosen RTP packets on their way in, after SRTP and before any track's
// chain, to show the receive side's repair. Unset (the program's case) it costs one atomic load.
#pragma once

#include <functional>

#include "rtc/message.h"

namespace brevanta::rtc {

// Returns true for a packet to drop. Process-wide; runs on every peer connection's transport thread.
using IncomingRtpFilter = std::function<bool(const Message& rtpPacket)>;

// An empty filter removes it. Only tests call this.
void setIncomingRtpFilterForTesting(IncomingRtpFilter filter);

// Used by the peer connection: true when a test filter wants this packet gone.
bool incomingRtpFilteredOut(const Message& rtpPacket);

}  // namespace brevanta::rtc
