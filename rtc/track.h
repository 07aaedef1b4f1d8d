// One media section of a peer connection and the handler chain its media runs through.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "rtc/description.h"
#include "rtc/media_handler.h"
#include "rtc/message.h"

namespace brevanta::rtc {

// What a track sends through: the peer connection's secure transport.
class TrackTransport {
public:
  virtual ~TrackTransport() = default;
  // RTP (Binary) or RTCP (Control), protected and sent as one datagram. False when not connected.
  virtual bool sendMedia(const message_ptr& message) = 0;
};

class Track {
public:
  Track(Description::Media description, std::weak_ptr<TrackTransport> transport);
  Track(const Track&) = delete;
  Track& operator=(const Track&) = delete;

  std::string mid() const;
  Description::Media description() const;

  // The chain becomes this one handler / grows by one at its end. Each handler learns the section.
  void setMediaHandler(std::shared_ptr<MediaHandler> handler);
  void chainMediaHandler(std::shared_ptr<MediaHandler> handler);
  std::shared_ptr<MediaHandler> getMediaHandler() const;  // the first one, if any

  // True once DTLS-SRTP is up, until the peer connection closes.
  bool isOpen() const;
  bool isClosed() const;

  // One frame through the outgoing chain (a packetizer makes RTP of it). False when not open.
  bool sendFrame(const byte* data, size_t size, FrameInfo info);
  bool sendFrame(const binary& frame, FrameInfo info) { return sendFrame(frame.data(), frame.size(), info); }
  // One ready message (normally an RTP packet) through the outgoing chain.
  bool send(const byte* data, size_t size);

  // Whole frames left by the incoming chain (depacketized, with their RTP timestamp).
  void onFrame(std::function<void(binary data, FrameInfo info)> callback);
  // Every other message left by the incoming chain: RTP packets, RTCP.
  void onMessage(std::function<void(binary data)> callback);

  // Asks the chain (its RTCP handlers) to send a PLI or a REMB. False when no handler did.
  bool requestKeyframe();
  bool requestBitrate(unsigned int bitrate);

  // Used by the peer connection.
  void setDescription(Description::Media description);
  void open();
  void close();
  void incoming(message_vector messages);

private:
  bool runOutgoing(message_ptr message);

  mutable std::mutex mutex_;
  Description::Media description_;  // mutex_
  std::function<void(binary, FrameInfo)> frameCallback_;  // mutex_
  std::function<void(binary)> messageCallback_;           // mutex_
  MediaHandlerChain chain_;
  std::weak_ptr<TrackTransport> transport_;
  const message_callback send_;  // what the handlers send through: the transport, while it lives
  std::atomic<bool> open_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace brevanta::rtc
