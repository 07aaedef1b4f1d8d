// RTP header parsing: the view must describe the packet exactly, and extension reading stay inside it.

#include <cstdlib>

#include "rtc/rtp.h"

using namespace brevanta::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto* bytes = reinterpret_cast<const byte*>(data);
  auto view = parseRtp(bytes, size);
  if (!view) return 0;
  if (view->payloadOffset + view->payloadSize + view->paddingSize != size) std::abort();
  for (const auto& element : rtpExtensionElements(bytes, *view)) {
    if (element.data.size() > view->extensionSize) std::abort();
  }
  // What was read writes back to a packet that reads the same.
  RtpHeader header;
  header.marker = view->marker;
  header.payloadType = view->payloadType;
  header.sequenceNumber = view->sequenceNumber;
  header.timestamp = view->timestamp;
  header.ssrc = view->ssrc;
  binary again = writeRtp(header, bytes + view->payloadOffset, view->payloadSize);
  auto reread = parseRtp(again);
  if (!reread || reread->payloadSize != view->payloadSize || reread->sequenceNumber != view->sequenceNumber) std::abort();
  return 0;
}
