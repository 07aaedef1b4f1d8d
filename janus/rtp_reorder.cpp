#include "janus/rtp_reorder.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "janus/log.h"
#include "rtc/byte_io.h"
#include "rtc/rtcp.h"

namespace brevanta::janus {

int parseLinkDropPercent(const char* text) {
  if (!text || !*text) return 0;
  const char* end = text + std::strlen(text);
  long long value = 0;
  const auto [rest, error] = std::from_chars(text, end, value);
  if (error == std::errc::result_out_of_range) return text[0] == '-' ? 0 : 90;
  if (error != std::errc() || rest != end) return 0;
  if (value < 0) return 0;
  if (value > 90) return 90;
  return static_cast<int>(value);
}

int linkDropPercent() {
  static const int percent = parseLinkDropPercent(std::getenv("BREVANTA_LINK_DROP_PCT"));
  return percent;
}

namespace {

bool isRtpPacket(const rtc::Message& message) {
  if (message.type == rtc::Message::Control || message.size() < 12) return false;
  const uint8_t first = rtc::u8(message.data());
  const uint8_t second = rtc::u8(message.data() + 1);
  return (first & 0xC0) == 0x80 && !(second >= 192 && second <= 223);
}

bool droppedForTest(uint16_t seq, int percent) {
  return percent > 0 && static_cast<uint32_t>(seq * 0x9E3779B1u) % 100 < static_cast<uint32_t>(percent);
}

}  // namespace

RtpReorder::RtpReorder(const Clock& clock) : clock_(clock) {}

RtpReorder::Statistics RtpReorder::statistics() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

void RtpReorder::incoming(rtc::message_vector& messages, const rtc::message_callback& send) {
  std::lock_guard lock(mutex_);
  const int64_t now = clock_.nowNanos();
  rtc::message_vector out;
  out.reserve(messages.size());
  for (const auto& message : messages) {
    if (!message || !isRtpPacket(*message)) {
      if (message) out.push_back(message);
      continue;
    }
    const uint16_t seq = rtc::be16(message->data() + 2);
    if (droppedForTest(seq, linkDropPercent())) continue;
    mediaSsrc_ = rtc::be32(message->data() + 8);
    ++stats_.received;
    if (accept(message, seq, out) && !buffer_.empty()) handleLoss(now, send, out);
  }
  messages = std::move(out);
  logStatistics(now);
}

bool RtpReorder::accept(const rtc::message_ptr& packet, uint16_t seq, rtc::message_vector& out) {
  if (!started_) {
    started_ = true;
    expected_ = seq;
    noticedThrough_ = expected_ - 1;
  }
  const int delta = static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(expected_)));
  if (delta > kJump || delta < -kJump) {
    buffer_.clear();
    nacks_.clear();
    expected_ += delta;
    noticedThrough_ = expected_ - 1;
    deliver(packet, out);
  } else if (delta < 0) {
    ++stats_.late;
    return false;
  } else if (delta > 0) {
    const auto [slot, inserted] = buffer_.try_emplace(expected_ + delta, packet);
    if (!inserted) return false;
    ++stats_.outOfOrder;
  } else {
    deliver(packet, out);
  }
  drain(out);
  return true;
}

void RtpReorder::deliver(const rtc::message_ptr& packet, rtc::message_vector& out) {
  nacks_.erase(expected_);
  out.push_back(packet);
  ++expected_;
}

void RtpReorder::drain(rtc::message_vector& out) {
  for (auto next = buffer_.find(expected_); next != buffer_.end(); next = buffer_.find(expected_)) {
    rtc::message_ptr packet = std::move(next->second);
    buffer_.erase(next);
    deliver(packet, out);
  }
  noticedThrough_ = std::max(noticedThrough_, expected_ - 1);
}

void RtpReorder::handleLoss(int64_t now, const rtc::message_callback& send, rtc::message_vector& out) {
  noteMissing(now);
  askAgain(now, send);

  // One deadline for the whole wait: each gap keeps the time it was found missing, so the gaps behind
  // an old one do not start a wait of their own when it is given up. Every gap whose time is up goes
  // at once, and a packet waits at most kGiveUpNanos after its own arrival.
  // Numbers are found missing in sequence order, so the entries' times never decrease along the map.
  std::optional<int64_t> expired;
  for (const auto& [number, entry] : nacks_) {
    if (now - entry.firstSeen < kGiveUpNanos) break;
    expired = number;
  }
  if (expired) {
    giveUpThrough(*expired, out);
  } else if (buffer_.size() > kMaxBuffered) {
    giveUpThrough(buffer_.begin()->first - 1, out);
  }
}

void RtpReorder::noteMissing(int64_t now) {
  const int64_t highest = buffer_.rbegin()->first;
  for (int64_t g = std::max(noticedThrough_ + 1, expected_); g < highest; ++g) {
    if (!buffer_.contains(g)) nacks_.try_emplace(g, NackEntry{now, now, 0});
  }
  noticedThrough_ = std::max(noticedThrough_, highest);
}

void RtpReorder::askAgain(int64_t now, const rtc::message_callback& send) {
  std::vector<uint16_t> ask;
  for (auto& [number, entry] : nacks_) {
    if (ask.size() >= kMaxNumbersPerNack) break;
    const bool due = entry.asks == 0 ? now - entry.firstSeen >= kFirstAskNanos
                                     : entry.asks < kMaxAsks && now - entry.lastAsked >= kAskAgainNanos;
    if (!due) continue;
    ask.push_back(static_cast<uint16_t>(number));
    entry.lastAsked = now;
    ++entry.asks;
  }
  if (!ask.empty() && send) {
    // Sent under the lock on purpose: the NACK must name exactly the numbers this state found missing.
    send(rtc::makeRtcpMessage({rtc::RtcpNack{1, mediaSsrc_, rtc::nackEntries(ask)}}));
    stats_.askedAgain += static_cast<uint32_t>(ask.size());
  }
}

void RtpReorder::giveUpThrough(int64_t last, rtc::message_vector& out) {
  while (expected_ <= last) {
    auto waiting = buffer_.find(expected_);
    if (waiting != buffer_.end()) {
      rtc::message_ptr packet = std::move(waiting->second);
      buffer_.erase(waiting);
      deliver(packet, out);
    } else {
      ++stats_.givenUp;
      ++expected_;
    }
  }
  nacks_.erase(nacks_.begin(), nacks_.lower_bound(expected_));
  keyframeNeeded.exchange(true);
  drain(out);
}

void RtpReorder::logStatistics(int64_t now) {
  if (!windowStart_) windowStart_ = now;
  const int64_t length = now - *windowStart_;
  if (length < kStatisticsWindowNanos) return;
  char line[200];
  std::snprintf(line, sizeof line,
                "video packets: %u in %.0fs, %u out of order, %u asked again, %u given up, %u late",
                stats_.received, static_cast<double>(length) * 1e-9, stats_.outOfOrder, stats_.askedAgain,
                stats_.givenUp, stats_.late);
  janus::log(line);
  windowStart_ = now;
  stats_ = {};
}

}  // namespace brevanta::janus
