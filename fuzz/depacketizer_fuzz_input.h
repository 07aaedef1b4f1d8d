#pragma once
// Turns fuzz input into a stream of RTP packets, so the fuzzer works on payloads and packet order
// rather than on getting RTP headers right. Each record: a flag byte (bit 0 marker, bit 1 next
// timestamp, bits 2-3 sequence step 0..3), a length byte, then that many payload bytes.

#include <algorithm>

#include "rtc/media_handler.h"
#include "rtc/rtp.h"

namespace brevanta::rtc {

inline void runDepacketizer(MediaHandler& depacketizer, const uint8_t* data, size_t size) {
  uint16_t seq = 100;
  uint32_t timestamp = 9000;
  message_vector batch;
  size_t offset = 0;
  auto ignore = [](message_ptr) {};
  while (size - offset >= 2) {
    const uint8_t flags = data[offset];
    const size_t length = std::min<size_t>(data[offset + 1], size - offset - 2);
    offset += 2;
    RtpHeader header;
    header.marker = flags & 1;
    if (flags & 2) timestamp += 3000;
    seq = static_cast<uint16_t>(seq + ((flags >> 2) & 3));
    header.sequenceNumber = seq;
    header.timestamp = timestamp;
    header.payloadType = 96;
    batch.push_back(make_message(writeRtp(header, reinterpret_cast<const byte*>(data + offset), length)));
    offset += length;
    if (batch.size() == 4) {
      depacketizer.incoming(batch, ignore);
      for (const auto& frame : batch) {
        if (frame->size() < 5 || !frame->frameInfo || (*frame)[3] != byte{1}) __builtin_trap();
      }
      batch.clear();
    }
  }
  depacketizer.incoming(batch, ignore);
}

}  // namespace brevanta::rtc
