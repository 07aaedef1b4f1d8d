// The state behind a Subscriber, shared by its signalling (subscriber.cpp) and media (subscriber_media.cpp).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "janus/byte_counter.h"
#include "janus/frame_stats.h"
#include "janus/received_media.h"
#include "janus/remote_candidate_gate.h"
#include "janus/rtp_reorder.h"
#include "janus/subscriber.h"
#include "rtc/peer_connection.h"
#include "rtc/track.h"

namespace brevanta::janus {

// A copy of an owner's callback taken under the lock that stop() clears it under.
template <typename Callback>
Callback copyLocked(std::mutex& mutex, const Callback& callback) {
  std::lock_guard lock(mutex);
  return callback;
}

struct Subscriber::Impl {
  Impl(std::shared_ptr<Session> session, const Clock& clock) : session(std::move(session)), clock(clock) {}

  const std::shared_ptr<Session> session;
  const Clock& clock;

  // Guards the fields marked so and the owner's four callbacks, which are copied under it and called
  // outside it.
  mutable std::mutex mutex;
  std::string handleId;                                // mutex; empty until attached
  std::shared_ptr<rtc::PeerConnection> peerConnection;  // mutex; made by the first offer
  std::shared_ptr<rtc::Track> videoTrack;               // mutex
  std::shared_ptr<RtpReorder> reorder;                  // mutex; the video track's
  std::shared_ptr<rtc::Track> audioTrack;               // mutex
  bool stopped = false;                                 // mutex
  KeyframeThrottle keyframeThrottle;                    // mutex

  // Queues the gateway's candidates from the start: with full trickle they all come before the offer.
  RemoteCandidateGate candidateGate;
  FrameStats frameStats{"received"};
  const std::shared_ptr<ByteCount> byteCount = std::make_shared<ByteCount>();
};

}  // namespace brevanta::janus
