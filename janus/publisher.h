// A videoroom publisher: attaches the videoroom plugin, joins the room with a display text, reports the
// room's events to its owner, changes its display on request and leaves on stop. Its media (the peer
// connection, the tracks and the "publish" offer) starts once the join is answered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "janus/feed.h"
#include "janus/session.h"
#include "janus/video_codec.h"

namespace brevanta::rtc {
class PeerConnection;
}  // namespace brevanta::rtc

namespace brevanta::janus {

class Publisher : public std::enable_shared_from_this<Publisher> {
public:
  struct Options {
    std::string display;
    bool video = false;
    VideoCodec codec = VideoCodec::H265;
    bool audio = false;
    bool stereo = true;
    int32_t audioBitrate = 64000;  // bit/s, Opus maximum average bitrate
    int32_t graceSeconds = 0;      // how long a disconnected connection may last before it is reported down
  };

  // Any member may be empty. All but onConnection run on the session's transport thread.
  struct Events {
    std::function<void(const std::vector<Feed>& feeds)> onPublishers;  // never with an empty list
    std::function<void(const std::string& feedId)> onLeaving;          // once per departure of a feed
    std::function<void()> onKicked;
    std::function<void()> onRoomDestroyed;
    std::function<void(const std::string& feedId, const std::string& display)> onDisplay;
    std::function<void(bool up)> onConnection;
  };

  using StartCompletion = std::function<void(const std::string& error)>;

  static std::shared_ptr<Publisher> create(std::shared_ptr<Session> session);
  // Stops, then releases everything.
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Once, before any other operation. `completion` gets "" when the join (and the media, when asked
  // for) succeeded, else the failure; it is never called after stop().
  void start(Options options, Events events, StartCompletion completion);
  // Keeps the text; once joined, tells the room ("configure").
  void setDisplay(const std::string& display);
  // Own publisher id; empty before the join reply.
  std::string id() const;
  // Once: leaves the room, detaches the handle, closes the media. Calls no event callback.
  void stop();

  // Written by the owner before start(); fired by the media; cleared by stop().
  std::function<void()> onKeyframeRequest;
  std::function<void(uint32_t bitrate)> onBitrate;

  // ---- Media ------------------------------------------------------------------------------------
  // Called once, after a good join reply, when the options ask for video or audio; from then on the
  // start completion is the media's to call. Defined in publisher_media.cpp.
  void startMedia(StartCompletion completion);
  // One access unit in Annex-B form (3- or 4-byte start codes) with its 90 kHz RTP timestamp. Any
  // thread. Dropped without a word until the connection is up.
  void sendVideo(const uint8_t* data, size_t size, uint32_t rtpTimestamp);
  // One Opus packet with its 48 kHz RTP timestamp; otherwise as sendVideo.
  void sendAudio(const uint8_t* data, size_t size, uint32_t rtpTimestamp);
  // Wire totals of both tracks' RTP and RTCP (38 bytes of overhead counted per packet).
  uint64_t bytesSent() const;
  uint64_t bytesReceived() const;
  // -----------------------------------------------------------------------------------------------

  struct Impl;  // publisher_impl.h

private:
  explicit Publisher(std::shared_ptr<Session> session);

  void handleAttach(const std::string& handleId, const std::string& error, const StartCompletion& completion);
  void handleJoin(const Json& reply, const std::string& error, const StartCompletion& completion,
                  const std::string& sentDisplay, const std::string& handleId);
  void handleEvent(const Json& data);
  void handleTrickle(const Json& candidate);
  void handleHangup();
  // Media (publisher_media.cpp).
  void sendOffer(const std::string& sdp, const std::weak_ptr<rtc::PeerConnection>& weakConnection,
                 const StartCompletion& completion);
  void handlePublishReply(const Json& reply, const std::string& error,
                          const std::shared_ptr<rtc::PeerConnection>& peerConnection,
                          const StartCompletion& completion);
  // Whether `peerConnection` is still this running publisher's own.
  bool holdsConnection(const std::shared_ptr<rtc::PeerConnection>& peerConnection) const;
  void feedsBack(const std::vector<Feed>& feeds);
  void feedGone(const std::string& feedId);
  bool stopped() const;

  std::unique_ptr<Impl> impl_;
};

}  // namespace brevanta::janus
