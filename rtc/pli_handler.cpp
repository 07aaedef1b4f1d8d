/*
 * Scans an incoming batch for RTCP and fires the callback once per PLI or FIR found, leaving the
 * batch as it was for later handlers.
 */
#include "rtc/pli_handler.h"

#include "rtc/rtcp.h"
#include "rtc/rtp.h"

namespace brevanta::rtc {

PliHandler::PliHandler(std::function<void()> onPli) : onPli_(std::move(onPli)) {}

void PliHandler::incoming(message_vector& messages, const message_callback&) {
  for (const auto& message : messages) {
    if (!isRtcp(*message)) continue;
    for (const auto& packet : parseRtcp(*message)) {
      if ((std::holds_alternative<RtcpPli>(packet) || std::holds_alternative<RtcpFir>(packet)) && onPli_) onPli_();
    }
  }
}

}  // namespace brevanta::rtc
