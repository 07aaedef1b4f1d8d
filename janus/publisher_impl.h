// The state of a Publisher, shared by its signalling and its media.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "janus/byte_counter.h"
#include "janus/frame_stats.h"
#include "janus/publisher.h"
#include "janus/remote_candidate_gate.h"
#include "rtc/peer_connection.h"
#include "rtc/track.h"

namespace brevanta::janus {

struct Publisher::Impl {
  explicit Impl(std::shared_ptr<Session> session) : session(std::move(session)) {}

  const std::shared_ptr<Session> session;
  std::string handleId;     // mutex; empty until the attach succeeded, taken out by stop
  std::string publisherId;  // mutex; empty until the join reply
  std::string display;      // mutex; the latest display asked for
  // Written once by start() before any reply can read them.
  Options options;
  Events events;

  mutable std::mutex mutex;
  // mutex. stop() takes these out once; whatever is stored after it (a media start that was already
  // under way) must be closed and released by whoever finds the publisher stopped.
  std::shared_ptr<rtc::PeerConnection> peerConnection;
  std::shared_ptr<rtc::Track> videoTrack;
  std::shared_ptr<rtc::Track> audioTrack;
  // Queues from the start: the gateway may trickle before the peer connection exists.
  RemoteCandidateGate candidateGate;
  bool stopped = false;  // mutex
  FrameStats sentStats{"sent"};
  const std::shared_ptr<ByteCount> byteCount = std::make_shared<ByteCount>();

  // mutex. While set, the join reply is still to come and it, not stop(), leaves and detaches: a
  // "leave" sent ahead of the join could reach the room first and leave a ghost participant behind.
  bool joinInFlight = false;
  // mutex. Feeds already reported to onLeaving, until a publisher list names them again: the gateway
  // announces one departure more than once ("unpublished" twice, then "leaving").
  std::set<std::string> goneFeeds;
};

}  // namespace brevanta::janus
