// A WebRTC peer connection: one bundled ICE component (libnice), DTLS-SRTP over it (OpenSSL,
// libsrtp2), and a track per media section.
//
// Every callback runs on the connection's own thread, never inside setLocalDescription,
// setRemoteDescription or close. The connection may be destroyed on any thread, its own included.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "rtc/candidate.h"
#include "rtc/configuration.h"
#include "rtc/description.h"
#include "rtc/track.h"

namespace brevanta::rtc {

class PeerConnection {
public:
  enum class State { New, Connecting, Connected, Disconnected, Failed, Closed };
  enum class GatheringState { New, InProgress, Complete };

  explicit PeerConnection(Configuration configuration = {});
  // Sends close_notify when connected and drops every callback; reports nothing.
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // A local section; a track with the same mid is updated instead (a re-offer then carries the change).
  std::shared_ptr<Track> addTrack(Description::Media description);

  // Without a pending remote offer: makes an offer and starts gathering. With one: makes the answer.
  // Throws std::logic_error after close.
  void setLocalDescription();
  // An offer makes tracks for new sections (onTrack) and, unless auto-negotiation is off, the answer.
  // Throws std::invalid_argument for a description without ICE credentials or a sha-256 fingerprint,
  // or an answer that answers nothing; std::logic_error after close.
  void setRemoteDescription(Description description);
  std::optional<Description> localDescription() const;
  std::optional<Description> remoteDescription() const;
  // Throws std::logic_error before a remote description is set or after close.
  void addRemoteCandidate(Candidate candidate);
  // Reports Closed, then drops every callback.
  void close();

  State state() const;
  GatheringState gatheringState() const;

  void onStateChange(std::function<void(State state)> callback);
  void onGatheringStateChange(std::function<void(GatheringState state)> callback);
  void onLocalDescription(std::function<void(Description description)> callback);
  // Every local candidate carries the first section's mid.
  void onLocalCandidate(std::function<void(Candidate candidate)> callback);
  void onTrack(std::function<void(std::shared_ptr<Track> track)> callback);

  struct Impl;

private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace brevanta::rtc
