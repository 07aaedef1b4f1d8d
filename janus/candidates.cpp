/*
 * Translates candidates between trickle JSON and the rtc types. Inbound, the JSON is filtered, its
 * section looked up in the remote description and the result handed to the peer connection;
 * outbound, the section's index is looked up in the local description.
 */
#include "janus/candidates.h"

#include <exception>

#include "janus/log.h"

namespace brevanta::janus {

std::string remoteCandidateMid(const Json& candidate, const rtc::Description* remote) {
  std::string mid = textMember(candidate, "sdpMid", "");
  if (!mid.empty() || !remote) return mid;
  int64_t index = 0;
  if (const auto it = candidate.find("sdpMLineIndex"); it != candidate.end() && it->is_number_integer()) {
    index = it->get<int64_t>();
  }
  // The range is checked in 64 bits before the cast: 4294967296 cut to 32 bits would be 0 and name
  // the first section.
  if (index >= 0 && index < remote->mediaCount()) mid = remote->media(static_cast<int>(index))->mid();
  return mid;
}

void applyRemoteCandidate(rtc::PeerConnection& peerConnection, const Json& candidate) {
  if (!candidate.is_object()) return;
  if (const auto it = candidate.find("completed"); it != candidate.end() && *it == true) return;
  const std::string text = textMember(candidate, "candidate", "");
  if (text.empty()) return;
  // Both building the candidate and adding it sit in the try, so malformed gateway input ends as a
  // log line, not as an exception in the caller.
  try {
    const auto remote = peerConnection.remoteDescription();
    peerConnection.addRemoteCandidate(rtc::Candidate(text, remoteCandidateMid(candidate, remote ? &*remote : nullptr)));
  } catch (const std::exception& error) {
    log(std::string("remote candidate rejected: ") + error.what());
  }
}

Json candidateToJson(const rtc::Candidate& candidate, const std::optional<rtc::Description>& local) {
  int index = local ? local->indexOfMid(candidate.mid()) : -1;
  if (index < 0) index = 0;
  return Json{{"candidate", std::string(candidate)}, {"sdpMid", candidate.mid()}, {"sdpMLineIndex", index}};
}

}  // namespace brevanta::janus
