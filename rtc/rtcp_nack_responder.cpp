/*
 * Stores sent RTP packets by sequence number and sends them again when a NACK names them. outgoing
 * adds to the map and the queue together and evicts from the queue's front, while incoming only
 * looks up; mutex_ guards both.
 */
#include "rtc/rtcp_nack_responder.h"

#include <algorithm>

#include "rtc/rtcp.h"
#include "rtc/rtp.h"

namespace brevanta::rtc {

RtcpNackResponder::RtcpNackResponder(size_t maxStored, std::chrono::nanoseconds minAge, const Clock& clock)
    : maxStored_(std::clamp<size_t>(maxStored, 1, kMaxStored)), minAgeNanos_(minAge.count()), clock_(clock) {}

void RtcpNackResponder::outgoing(message_vector& messages, const message_callback&) {
  std::lock_guard lock(mutex_);
  const int64_t now = clock_.nowNanos();
  for (const auto& message : messages) {
    if (message->type != Message::Binary) continue;
    auto view = parseRtp(*message);
    if (!view) continue;
    const uint16_t seq = view->sequenceNumber;
    // A repeated number replaces its packet but keeps its place in the queue, so both containers
    // hold the same numbers and at() below finds its entry.
    if (bySequence_.insert_or_assign(seq, Stored{view->ssrc, message, now}).second) order_.push_back(seq);
    while (order_.size() > kMaxStored ||
           (order_.size() > maxStored_ && now - bySequence_.at(order_.front()).sentAt >= minAgeNanos_)) {
      bySequence_.erase(order_.front());
      order_.pop_front();
    }
  }
}

void RtcpNackResponder::incoming(message_vector& messages, const message_callback& send) {
  message_vector resend;
  {
    std::lock_guard lock(mutex_);
    for (const auto& message : messages) {
      if (!isRtcp(*message)) continue;
      for (const auto& packet : parseRtcp(*message)) {
        const auto* nack = std::get_if<RtcpNack>(&packet);
        if (!nack) continue;
        for (uint16_t seq : nack->lostSequenceNumbers()) {
          auto it = bySequence_.find(seq);
          if (it != bySequence_.end() && it->second.ssrc == nack->mediaSsrc) resend.push_back(it->second.packet);
        }
      }
    }
  }
  // Sending waits until the lock is released, so a callback that re-enters this handler does not
  // deadlock.
  for (auto& packet : resend) send(std::move(packet));
}

}  // namespace brevanta::rtc
