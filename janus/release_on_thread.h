// Lets go of a closed peer connection and its tracks away from the caller's thread.
#pragma once

#include <memory>

#include "rtc/peer_connection.h"
#include "rtc/track.h"

namespace brevanta::janus {

// The last references may be dropped from one of the connection's own callbacks, where tearing it down
// would wait on itself; a thread of its own drops the audio track, the video track, then the connection,
// and the process waits for it at exit.
void releaseOnThread(std::shared_ptr<rtc::PeerConnection> peerConnection, std::shared_ptr<rtc::Track> videoTrack,
                     std::shared_ptr<rtc::Track> audioTrack);

}  // namespace brevanta::janus
