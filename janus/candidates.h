// ICE candidates between the gateway's trickle messages and a peer connection.
#pragma once

#include <optional>
#include <string>

#include "janus/json_text.h"
#include "rtc/candidate.h"
#include "rtc/description.h"
#include "rtc/peer_connection.h"

namespace brevanta::janus {

// The section a trickled candidate belongs to: its "sdpMid" text, else the mid of the remote
// description's section at "sdpMLineIndex" (0 when missing), else empty.
std::string remoteCandidateMid(const Json& candidate, const rtc::Description* remote);

// Adds a trickled candidate to the peer connection. {"completed": true} and an empty candidate do
// nothing; a candidate the connection refuses is logged as "remote candidate rejected: " and dropped.
void applyRemoteCandidate(rtc::PeerConnection& peerConnection, const Json& candidate);

// The trickle form of one local candidate: "candidate", "sdpMid" and "sdpMLineIndex", the index of its
// section in the local description (0 when the description or the section is missing).
Json candidateToJson(const rtc::Candidate& candidate, const std::optional<rtc::Description>& local);

}  // namespace brevanta::janus
