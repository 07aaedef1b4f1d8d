/*
 * Turns each binary message of a batch into RTP packets and passes other messages through in
 * order. outgoing() asks the virtual fragment() for payload slices, then writes a fixed header,
 * the slice's prefix and its bytes into a new packet. Sequence number and timestamp live in the
 * shared configuration and carry on between batches, so one lock covers the whole batch.
 */
#include "rtc/rtp_packetizer.h"

#include <algorithm>

#include "platform/random.h"
#include "rtc/byte_io.h"
#include "rtc/rtp.h"

namespace brevanta::rtc {

namespace {
uint32_t randomStart() { return static_cast<uint32_t>(randomUint64()); }
}  // namespace

RtpPacketizationConfig::RtpPacketizationConfig(uint32_t ssrc, std::string cname, uint8_t payloadType,
                                               uint32_t clockRate)
    : ssrc(ssrc),
      cname(std::move(cname)),
      payloadType(payloadType),
      clockRate(clockRate),
      sequenceNumber(static_cast<uint16_t>(randomStart())),
      timestamp(randomStart()) {}

RtpPacketizer::RtpPacketizer(std::shared_ptr<RtpPacketizationConfig> config) : config_(std::move(config)) {}

void RtpPacketizer::fragment(const Message& frame, std::vector<Piece>& pieces) {
  pieces.push_back({{}, 0, frame.data(), frame.size()});
}

void RtpPacketizer::outgoing(message_vector& messages, const message_callback&) {
  message_vector out;
  out.reserve(messages.size());
  std::lock_guard lock(mutex_);
  RtpPacketizationConfig& config = *config_;
  for (auto& message : messages) {
    if (message->type != Message::Binary) {
      out.push_back(std::move(message));
      continue;
    }
    if (message->frameInfo) config.timestamp = message->frameInfo->timestamp;
    // Pieces point into the frame, which stays alive in `messages` until the final assignment; the
    // vector is a member so its capacity is reused.
    pieces_.clear();
    fragment(*message, pieces_);
    for (size_t i = 0; i < pieces_.size(); ++i) {
      const Piece& piece = pieces_[i];
      auto packet = make_message(kRtpHeaderSize + piece.prefixSize + piece.size, Message::Binary);
      byte* p = packet->data();
      const bool last = i + 1 == pieces_.size();
      put8(p, 0x80);
      // Marker in the top bit, type in the low seven: type 111 gives 0xEF on the last piece, 0x6F
      // before.
      put8(p + 1, static_cast<uint8_t>((last ? 0x80 : 0) | (config.payloadType & 0x7F)));
      put16(p + 2, config.sequenceNumber++);
      put32(p + 4, config.timestamp);
      put32(p + 8, config.ssrc);
      std::copy_n(piece.prefix.begin(), piece.prefixSize, p + kRtpHeaderSize);
      if (piece.size) std::copy_n(piece.data, piece.size, p + kRtpHeaderSize + piece.prefixSize);
      out.push_back(std::move(packet));
    }
  }
  messages = std::move(out);
}

}  // namespace brevanta::rtc
