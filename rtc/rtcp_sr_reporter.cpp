/*
 * Counts the RTP packets and payload octets of each outgoing batch and, once one has been counted,
 * hands a sender report joined with an SDES packet to the callback. There is no timer: reports
 * come only as batches pass through. Counters and report times share one mutex, which is released
 * before the callback runs.
 */
#include "rtc/rtcp_sr_reporter.h"

#include <chrono>

#include "rtc/rtcp.h"
#include "rtc/rtp.h"

namespace brevanta::rtc {

namespace {
constexpr int64_t kReportInterval = 1'000'000'000;
constexpr uint64_t kNtpUnixOffset = 2'208'988'800ULL;
}  // namespace

uint64_t ntpNow() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  const uint64_t seconds = static_cast<uint64_t>(micros / 1'000'000) + kNtpUnixOffset;
  // The shift comes before the division to keep the fraction: half a second gives (500,000 << 32)
  // / 1,000,000 = 0x80000000.
  const uint64_t fraction = (static_cast<uint64_t>(micros % 1'000'000) << 32) / 1'000'000;
  return seconds << 32 | fraction;
}

RtcpSrReporter::RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> config, const Clock& clock)
    : config_(std::move(config)), clock_(clock) {}

uint32_t RtcpSrReporter::packetCount() const {
  std::lock_guard lock(mutex_);
  return packets_;
}

uint32_t RtcpSrReporter::octetCount() const {
  std::lock_guard lock(mutex_);
  return octets_;
}

void RtcpSrReporter::outgoing(message_vector& messages, const message_callback& send) {
  message_ptr report;
  {
    std::lock_guard lock(mutex_);
    const int64_t now = clock_.nowNanos();
    for (const auto& message : messages) {
      if (message->type != Message::Binary) continue;
      auto view = parseRtp(*message);
      if (!view) continue;
      ++packets_;
      octets_ += static_cast<uint32_t>(view->payloadSize);
      lastTimestamp_ = view->timestamp;
      lastPacketNanos_ = now;
    }
    // reported_ lets the first report out at once, whatever value the clock starts from.
    if (packets_ == 0 || (reported_ && now - lastReportNanos_ < kReportInterval)) return;
    reported_ = true;
    lastReportNanos_ = now;
    // The RTP time that belongs to this instant, moved on from the last packet's.
    const int64_t sinceLast = now - lastPacketNanos_;
    // Half a second after the last packet at 90 kHz gives 500,000 * 90,000 / 1,000,000 = 45,000
    // ticks; it is 0 when this batch held a packet.
    const auto advance =
        static_cast<uint32_t>(static_cast<uint64_t>(sinceLast / 1000) * config_->clockRate / 1'000'000);
    RtcpSenderReport sr{config_->ssrc, ntpNow(), lastTimestamp_ + advance, packets_, octets_, {}};
    report = makeRtcpMessage({sr, RtcpSdes{{{config_->ssrc, config_->cname}}}});
  }
  send(std::move(report));
}

}  // namespace brevanta::rtc
