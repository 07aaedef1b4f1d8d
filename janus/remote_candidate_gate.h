// Holds the gateway's trickled candidates until the peer connection has the remote description.
//
// With full trickle the gateway sends all its candidates before the answer (publisher) or before the
// offer (subscriber), often before the peer connection exists at all, so the gate queues from the start
// and the owner opens it once the first remote description is set.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "janus/json_text.h"
#include "rtc/peer_connection.h"

namespace brevanta::janus {

class RemoteCandidateGate {
public:
  using Apply = std::function<void(rtc::PeerConnection&, const Json& candidate)>;

  // A flood from the gateway must not grow the queue without end; real rooms need a handful.
  static constexpr size_t kMaxQueued = 256;

  explicit RemoteCandidateGate(Apply apply = applyDefault);

  // Before open(): queued (the peer connection may still be null). After: applied at once.
  void add(const std::shared_ptr<rtc::PeerConnection>& peerConnection, const Json& candidate);
  // Marks the remote description applied and applies the queue in arrival order.
  void open(const std::shared_ptr<rtc::PeerConnection>& peerConnection);

private:
  static void applyDefault(rtc::PeerConnection& peerConnection, const Json& candidate);

  const Apply apply_;
  std::mutex mutex_;
  bool opened_ = false;
  bool overflowLogged_ = false;
  std::vector<Json> queue_;
};

}  // namespace brevanta::janus
