// A videoroom subscriber: receives one feed of the room by answering the gateway's offer with a
// receive-only peer connection, and hands its owner each video frame (Annex-B, reordered and repaired)
// and each Opus packet. Lets the owner ask the sender for a key frame and a bitrate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "janus/session.h"
#include "janus/video_codec.h"
#include "platform/clock.h"

namespace brevanta::rtc {
class PeerConnection;
class Track;
}  // namespace brevanta::rtc

namespace brevanta::janus {


class Subscriber : public std::enable_shared_from_this<Subscriber> {
public:
  using StartCompletion = std::function<void(const std::string& error)>;

  // The clock paces key-frame requests.
  static std::shared_ptr<Subscriber> create(std::shared_ptr<Session> session,
                                            const Clock& clock = Clock::system());
  // Stops.
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Attaches, joins as subscriber of `feedId` and answers the offer; returns at once. `completion` gets
  // the failure, or "" each time an answer was accepted by the gateway (again after a renegotiation).
  // Nothing is reported after stop().
  void start(const std::string& feedId, StartCompletion completion);
  // Idempotent: detaches the handle (no "leave"), closes and releases the peer connection.
  void stop();

  // A PLI to the sender, at most one per keyAnswerSeconds() unless a key picture has begun to arrive since
  // the last.
  void requestKeyframe();
  // A PLI to the sender at once, for owners that pace their requests themselves: a request they held back
  // to the end of their interval must not meet a second pacing that counts from a moment later.
  void requestKeyframeNow();
  // Key pictures that have begun to arrive so far; owners that pace their own requests let one through
  // as soon as this moves on.
  uint32_t keyPicturesBegun() const;
  // How long a key request may go unanswered before it is presumed lost: as long as key pictures have taken
  // to answer requests, and a margin; at most 0.4 s.
  double keyAnswerSeconds() const;
  // A REMB with this figure (bit/s).
  void requestBitrate(uint32_t bitrate);

  // The video track's packets since its reorder began (a renegotiation may begin a new one, and the
  // figures then start again from 0): received, never delivered because they were given up for lost, and
  // the key pictures they began.
  struct VideoPackets {
    uint64_t received = 0;
    uint64_t abandoned = 0;
    uint64_t keyPictures = 0;
  };
  VideoPackets videoPackets() const;

  // Wire totals of the subscription (38 bytes of overhead counted per packet).
  uint64_t bytesSent() const;
  uint64_t bytesReceived() const;

  // Written by the owner before start(); called on the peer connection's threads, never under a lock;
  // cleared by stop().
  std::function<void(const std::byte* data, size_t size, uint32_t rtpTimestamp, VideoCodec codec)> onVideoFrame;
  std::function<void(const std::byte* payload, size_t size, uint32_t rtpTimestamp, uint16_t sequenceNumber)>
      onAudioPacket;
  // The feed is over (left, destroyed, hung up, connection failed or closed). May come more than once.
  std::function<void()> onEnded;
  // The picture broke or is about to: the reorder gave up on lost packets, or a lost packet's
  // retransmission is overdue (and again every 450 ms until a key picture begins to arrive). Called on
  // the receive thread; unset, the subscriber asks for a key frame itself.
  std::function<void()> onKeyframeNeeded;

  struct Impl;

private:
  Subscriber(std::shared_ptr<Session> session, const Clock& clock);

  void handleAttach(const std::string& handleId, const std::string& error, const std::string& feedId,
                    const StartCompletion& completion);
  void handleJoin(const Json& reply, const std::string& error, const StartCompletion& completion);
  void onOffer(const std::string& offerSdp, const StartCompletion& completion);
  void handleEvent(const Json& data, const Json& jsep);
  void handleTrickle(const Json& candidate);
  void ended();
  bool stopped() const;
  // Calls the start completion unless the subscriber was stopped.
  void report(const StartCompletion& completion, const std::string& error) const;
  void installPeerCallbacks(const std::shared_ptr<rtc::PeerConnection>& peerConnection,
                            const StartCompletion& completion);
  void handleTrack(const std::shared_ptr<rtc::Track>& track);
  void handleFrame(const std::vector<std::byte>& frame, uint32_t timestamp, VideoCodec codec);
  void askForKeyframe();
  void handleAudio(const std::vector<std::byte>& message);

  std::unique_ptr<Impl> impl_;
};

}  // namespace brevanta::janus
