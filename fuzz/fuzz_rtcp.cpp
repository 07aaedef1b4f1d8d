// RTCP compound parsing, the handlers that read peer feedback, and write/read agreement.

#include <cstdlib>

#include "rtc/pli_handler.h"
#include "rtc/remb_handler.h"
#include "rtc/rtcp.h"
#include "rtc/rtcp_nack_responder.h"
#include "rtc/rtcp_receiving_session.h"
#include "rtc/rtp.h"

using namespace brevanta::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto* bytes = reinterpret_cast<const byte*>(data);
  for (const auto& packet : parseRtcp(bytes, size)) {
    // A packet of a known kind, written alone, must read back as exactly one equal packet;
    // RtcpOther is left out of this check.
    if (std::holds_alternative<RtcpOther>(packet)) continue;
    auto again = parseRtcp(writeRtcp({packet}));
    if (again.size() != 1 || !(again[0] == packet)) std::abort();
  }

  // The handlers are static, so their state carries over from one input to the next.
  static RtcpNackResponder responder(64);
  static RtcpReceivingSession session;
  static PliHandler pli([] {});
  static RembHandler remb([](unsigned int) {});
  message_vector outgoing;
  // Sequence numbers 0 to 63 match the responder's size of 64 and give NACKs something to ask for.
  for (uint16_t seq = 0; seq < 64; ++seq) {
    RtpHeader header;
    header.sequenceNumber = seq;
    header.ssrc = 0x5EED;
    outgoing.push_back(make_message(writeRtp(header, nullptr, 0)));
  }
  auto ignore = [](message_ptr) {};
  responder.outgoing(outgoing, ignore);
  // The same bytes go in twice, once marked Control and once with the default type, so the
  // handlers meet both.
  message_vector batch{make_message(bytes, size, Message::Control), make_message(bytes, size)};
  responder.incoming(batch, ignore);
  pli.incoming(batch, ignore);
  remb.incoming(batch, ignore);
  session.incoming(batch, ignore);
  return 0;
}
