// The receive reordering on any order, loss, duplication and timing of packets: what it passes on is in
// sequence order (a jump of more than 3000 starts a new order), every packet at most once, its NACKs
// are well formed and name at most 64 numbers, no number is named more than ten times, and its buffer
// stays bounded. Each record: two bytes of sequence step (signed), one byte of milliseconds to wait.
// Every fourth arrival ends a picture and every eighth begins a key picture, so that skipping ahead to a
// whole key picture, and the key requests, are reached too.

#include <map>
#include <set>

#include "fuzz/quiet_log.h"
#include "janus/rtp_reorder.h"
#include "platform/clock.h"
#include "rtc/byte_io.h"
#include "rtc/rtcp.h"

using namespace brevanta;

namespace {

rtc::message_ptr rtpPacket(uint16_t seq, uint32_t id) {
  auto packet = rtc::make_message(16);
  rtc::put8(packet->data(), 0x80);
  rtc::put8(packet->data() + 1, static_cast<uint8_t>(96 | (id % 4 == 3 ? 0x80 : 0)));
  rtc::put16(packet->data() + 2, seq);
  rtc::put32(packet->data() + 4, 0);
  rtc::put32(packet->data() + 8, 0x11223344);
  rtc::put32(packet->data() + 12, id);  // which arrival this is, to tell copies apart
  return packet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceLog();
  FakeClock clock;
  janus::RtpReorder reorder(clock, [](const std::byte* payload, size_t size) {
    if (size != 4) return janus::KeyStart::None;
    const int kind = rtc::u8(payload + 3) % 8;
    return kind == 0 ? janus::KeyStart::ParameterSets : kind == 1 ? janus::KeyStart::Slice : janus::KeyStart::None;
  });
  reorder.setKeyframeListener([&reorder] {
    if (!reorder.keyframeNeeded.exchange(false)) __builtin_trap();  // told only when it is set
  });
  std::map<uint16_t, int> asks;
  auto send = [&asks](rtc::message_ptr message) {
    if (!message || message->type != rtc::Message::Control) __builtin_trap();
    const auto packets = rtc::parseRtcp(*message);
    if (packets.size() != 1) __builtin_trap();
    const auto* nack = std::get_if<rtc::RtcpNack>(&packets[0]);
    if (!nack) __builtin_trap();
    const auto numbers = nack->lostSequenceNumbers();
    if (numbers.empty() || numbers.size() > janus::RtpReorder::kMaxNumbersPerNack) __builtin_trap();
    for (uint16_t n : numbers) {
      if (++asks[n] > janus::RtpReorder::kMaxAsks) __builtin_trap();
    }
  };

  uint16_t seq = 1000;
  uint32_t id = 0;
  std::set<uint32_t> delivered;
  bool havePrevious = false;
  uint16_t previous = 0;
  for (size_t offset = 0; offset + 3 <= size; offset += 3) {
    const auto step = static_cast<int16_t>(data[offset] << 8 | data[offset + 1]);
    seq = static_cast<uint16_t>(seq + step);
    clock.advance(std::chrono::milliseconds(data[offset + 2]));
    rtc::message_vector batch{rtpPacket(seq, id++)};
    if (data[offset + 2] == 0xFF) batch.push_back(rtc::make_message(8, rtc::Message::Control));
    reorder.incoming(batch, send);
    for (const auto& out : batch) {
      if (out->type == rtc::Message::Control) continue;
      const uint16_t s = rtc::be16(out->data() + 2);
      if (!delivered.insert(rtc::be32(out->data() + 12)).second) __builtin_trap();
      const int delta = static_cast<int16_t>(static_cast<uint16_t>(s - previous));
      // The reorder measures a jump from the number it expects next, one past the last passed on.
      if (havePrevious && delta <= 0 && delta > -janus::RtpReorder::kJump) __builtin_trap();
      havePrevious = true;
      previous = s;
    }
    // A number behind what was passed on is done with (delivered or given up); it may go missing
    // again only once the numbers wrap, and then it starts a new count.
    for (auto it = asks.begin(); it != asks.end();) {
      if (havePrevious && static_cast<int16_t>(static_cast<uint16_t>(it->first - previous)) <= 0) {
        it = asks.erase(it);
      } else {
        ++it;
      }
    }
  }
  return 0;
}
