/*
 * Keeps reception counts for one RTP source and answers sender reports with receiver reports.
 * incoming counts RTP, takes RTCP out of the batch and builds a reply per sender report. The same
 * reception state tells requestKeyframe and requestBitrate whom to name. Messages are built under
 * mutex_ but sent after it is released, so a callback may call back in.
 */
#include "rtc/rtcp_receiving_session.h"

#include <algorithm>

#include "rtc/rtcp.h"
#include "rtc/rtp.h"

namespace brevanta::rtc {

RtcpReceivingSession::RtcpReceivingSession(uint32_t localSsrc, const Clock& clock)
    : localSsrc_(localSsrc), clock_(clock) {}

void RtcpReceivingSession::media(const Description::Media& description) {
  for (int pt : description.payloadTypes()) {
    const auto* map = description.rtpMap(pt);
    // The first payload type with a usable rate wins; if there is none, the earlier rate stays.
    if (map && map->clockRate > 0 && map->clockRate <= 1'000'000) {
      std::lock_guard lock(mutex_);
      clockRate_ = static_cast<uint32_t>(map->clockRate);
      return;
    }
  }
}

void RtcpReceivingSession::incoming(message_vector& messages, const message_callback& send) {
  message_vector out;
  message_vector replies;
  {
    std::lock_guard lock(mutex_);
    for (auto& message : messages) {
      if (!isRtcp(*message)) {
        if (message->type == Message::Binary) countRtp(*message);
        out.push_back(std::move(message));
        continue;
      }
      for (const auto& packet : parseRtcp(*message)) {
        if (const auto* sr = std::get_if<RtcpSenderReport>(&packet)) {
          replies.push_back(receiverReport(sr->ssrc, sr->ntpTimestamp));
        }
      }
    }
  }
  messages = std::move(out);
  for (auto& reply : replies) send(std::move(reply));
}

// The caller must hold mutex_. A packet from another SSRC starts the counts afresh.
void RtcpReceivingSession::countRtp(const Message& message) {
  auto view = parseRtp(message);
  if (!view) return;
  const uint16_t seq = view->sequenceNumber;
  if (!reception_ || reception_->ssrc != view->ssrc) {
    reception_ = Reception{view->ssrc, seq, 0, seq, 0, 0, 0, std::nullopt, 0};
  }
  Reception& r = *reception_;
  const uint16_t ahead = static_cast<uint16_t>(seq - r.maxSeq);
  // Below half the number space means newer. After 65535, number 2 is 3 ahead and adds a cycle;
  // 65534 gives 0xFFFF, so it is late and only counts as received.
  if (ahead != 0 && ahead < 0x8000) {
    if (seq < r.maxSeq) r.cycles += 0x10000;
    r.maxSeq = seq;
  }
  ++r.received;

  // RFC 3550 A.8: the mean deviation of the transit time, smoothed over 16 packets.
  // RTP time wraps, so transit times are compared modulo 2^32.
  const auto arrival = static_cast<uint32_t>(clock_.nowNanos() / 1000 * clockRate_ / 1'000'000);
  const uint32_t transit = arrival - view->timestamp;
  if (r.transit) {
    // Read as signed, a wrapped difference of 0xFFFFFFF6 is -10, a change of 10.
    const auto change = static_cast<double>(std::abs(static_cast<int64_t>(static_cast<int32_t>(transit - *r.transit))));
    r.jitter += (change - r.jitter) / 16.0;
  }
  r.transit = transit;
}

// The caller must hold mutex_. Each report closes an interval, so the next loss fraction starts
// from here.
message_ptr RtcpReceivingSession::receiverReport(uint32_t senderSsrc, uint64_t ntp) {
  RtcpReportBlock block;
  block.ssrc = senderSsrc;
  block.lastSr = static_cast<uint32_t>(ntp >> 16);
  block.delaySinceLastSr = 0;  // answered as the report arrives
  if (reception_ && reception_->ssrc == senderSsrc) {
    Reception& r = *reception_;
    const uint32_t extendedMax = r.cycles + r.maxSeq;
    const uint32_t expected = extendedMax - r.baseSeq + 1;
    // Duplicates count as received, so this can be negative.
    const int64_t lost = static_cast<int64_t>(expected) - r.received;
    block.packetsLost = static_cast<int32_t>(std::clamp<int64_t>(lost, -0x800000, 0x7FFFFF));
    block.highestSequence = extendedMax;
    block.jitter = static_cast<uint32_t>(r.jitter);
    const uint32_t expectedInterval = expected - r.expectedPrior;
    const uint32_t receivedInterval = r.received - r.receivedPrior;
    const int64_t lostInterval = static_cast<int64_t>(expectedInterval) - receivedInterval;
    if (expectedInterval > 0 && lostInterval > 0) {
      // In 256ths: 2 lost of 3 gives 170, and a total loss of 256 is capped to 255.
      block.fractionLost = static_cast<uint8_t>(std::min<int64_t>((lostInterval << 8) / expectedInterval, 255));
    }
    r.expectedPrior = expected;
    r.receivedPrior = r.received;
  }
  return makeRtcpMessage({RtcpReceiverReport{localSsrc_, {block}}});
}

bool RtcpReceivingSession::requestKeyframe(const message_callback& send) {
  message_ptr pli;
  {
    std::lock_guard lock(mutex_);
    if (!reception_) return false;
    pli = makeRtcpMessage({RtcpPli{localSsrc_, reception_->ssrc}});
  }
  send(std::move(pli));
  return true;
}

bool RtcpReceivingSession::requestBitrate(unsigned int bitrate, const message_callback& send) {
  message_ptr remb;
  {
    std::lock_guard lock(mutex_);
    RtcpRemb packet{localSsrc_, bitrate, {}};
    // Unlike a key frame request, this goes out even before any RTP has arrived, with an empty
    // list.
    if (reception_) packet.ssrcs.push_back(reception_->ssrc);
    remb = makeRtcpMessage({packet});
  }
  send(std::move(remb));
  return true;
}

}  // namespace brevanta::rtc
