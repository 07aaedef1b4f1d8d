/*
 * Under the mutex each candidate is queued, dropped or marked for immediate use; the apply
 * callback runs only after the lock is released, so it may call back into the gate.
 */
#include "janus/remote_candidate_gate.h"

#include <utility>

#include "janus/candidates.h"
#include "janus/log.h"

namespace brevanta::janus {

RemoteCandidateGate::RemoteCandidateGate(Apply apply) : apply_(std::move(apply)) {}

void RemoteCandidateGate::applyDefault(rtc::PeerConnection& peerConnection, const Json& candidate) {
  applyRemoteCandidate(peerConnection, candidate);
}

void RemoteCandidateGate::add(const std::shared_ptr<rtc::PeerConnection>& peerConnection, const Json& candidate) {
  bool applyNow = false;
  bool overflow = false;
  {
    std::lock_guard lock(mutex_);
    if (opened_) {
      applyNow = true;
    } else if (queue_.size() < kMaxQueued) {
      queue_.push_back(candidate);
    } else {
      // The exchange returns the old flag, so the 257th candidate logs and later ones drop
      // silently.
      overflow = !std::exchange(overflowLogged_, true);
    }
  }
  if (overflow) log("remote candidates dropped: more than 256 before the remote description");
  if (applyNow && peerConnection) apply_(*peerConnection, candidate);
}

void RemoteCandidateGate::open(const std::shared_ptr<rtc::PeerConnection>& peerConnection) {
  std::vector<Json> queued;
  {
    std::lock_guard lock(mutex_);
    // Flag and queue change under one lock, so no add() can queue a candidate after the drain.
    opened_ = true;
    queued.swap(queue_);
  }
  // On null the gate stays open and the queued candidates are discarded.
  if (!peerConnection) return;
  for (const Json& candidate : queued) apply_(*peerConnection, candidate);
}

}  // namespace brevanta::janus
