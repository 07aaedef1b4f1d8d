/*
 * Walks the RTCP messages of an incoming batch and hands each REMB bitrate to the callback.
 */
#include "rtc/remb_handler.h"

#include <algorithm>
#include <limits>

#include "rtc/rtcp.h"
#include "rtc/rtp.h"

namespace brevanta::rtc {

RembHandler::RembHandler(std::function<void(unsigned int)> onRemb) : onRemb_(std::move(onRemb)) {}

void RembHandler::incoming(message_vector& messages, const message_callback&) {
  for (const auto& message : messages) {
    if (!isRtcp(*message)) continue;
    for (const auto& packet : parseRtcp(*message)) {
      const auto* remb = std::get_if<RtcpRemb>(&packet);
      if (!remb || !onRemb_) continue;
      // A bitrate of 1 << 40 arrives as 0xFFFFFFFF; a bare cast would keep its low bits, which are
      // 0.
      onRemb_(static_cast<unsigned int>(
          std::min<uint64_t>(remb->bitrate, std::numeric_limits<unsigned int>::max())));
    }
  }
}

}  // namespace brevanta::rtc
