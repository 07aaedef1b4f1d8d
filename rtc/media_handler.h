#pragma once
// A stage of a track's media path, and the chain of stages a track runs.
//
// Outgoing batches pass the handlers first → last, then go to the transport; incoming batches pass
// them last → first, then reach the track's callbacks. A handler rewrites the batch in place (a
// packetizer turns one frame into packets, a receiving session removes RTCP). `send` hands a message
// straight to the transport: it never enters a chain, so RTCP built by a handler and retransmissions
// are not packetized or counted again.

#include <memory>
#include <mutex>
#include <vector>

#include "rtc/description.h"
#include "rtc/message.h"

namespace brevanta::rtc {

class MediaHandler {
 public:
  virtual ~MediaHandler() = default;

  // The track's media section, given when the handler joins a track's chain.
  virtual void media(const Description::Media& description);
  virtual void incoming(message_vector& messages, const message_callback& send);
  virtual void outgoing(message_vector& messages, const message_callback& send);
  // Return true when handled; a chain asks its handlers first → last and stops at the first true.
  virtual bool requestKeyframe(const message_callback& send);
  virtual bool requestBitrate(unsigned int bitrate, const message_callback& send);
};

// What a track holds: its handlers in order. Safe to change while another thread runs it; a run
// works on the handlers as they were when it began. Handlers guard their own state.
class MediaHandlerChain {
 public:
  void set(std::shared_ptr<MediaHandler> handler);     // the chain becomes just this handler
  void append(std::shared_ptr<MediaHandler> handler);  // behind the last one
  std::vector<std::shared_ptr<MediaHandler>> handlers() const;
  bool empty() const;

  void media(const Description::Media& description) const;
  void outgoing(message_vector& messages, const message_callback& send) const;
  void incoming(message_vector& messages, const message_callback& send) const;
  bool requestKeyframe(const message_callback& send) const;
  bool requestBitrate(unsigned int bitrate, const message_callback& send) const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const std::vector<std::shared_ptr<MediaHandler>>> handlers_;

  std::shared_ptr<const std::vector<std::shared_ptr<MediaHandler>>> snapshot() const;
};

}  // namespace brevanta::rtc
