#include "janus/rtp_reorder.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "janus/log.h"
#include "rtc/byte_io.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"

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

bool hasMarker(const rtc::Message& packet) { return (rtc::u8(packet.data() + 1) & 0x80) != 0; }

uint32_t timestampOf(const rtc::Message& packet) { return rtc::be32(packet.data() + 4); }

}  // namespace

RtpReorder::RtpReorder(const Clock& clock, KeyFrameStart keyFrameStart)
    : clock_(clock), keyFrameStart_(std::move(keyFrameStart)) {}

void RtpReorder::setKeyframeListener(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

RtpReorder::Statistics RtpReorder::statistics() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

void RtpReorder::incoming(rtc::message_vector& messages, const rtc::message_callback& send) {
  std::function<void()> listener;
  {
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
      packetsReceived.fetch_add(1, std::memory_order_relaxed);
      if (accept(message, seq, now, out) && !buffer_.empty()) handleLoss(now, send, out);
      if (keyAskedAt_ && now - *keyAskedAt_ >= askAgainNanos()) needKey(now);
    }
    messages = std::move(out);
    logStatistics(now);
    if (std::exchange(keyNewlyNeeded_, false)) listener = listener_;
  }
  if (listener) listener();
}

bool RtpReorder::accept(const rtc::message_ptr& packet, uint16_t seq, int64_t now, rtc::message_vector& out) {
  if (!started_) {
    started_ = true;
    expected_ = seq;
    noticedThrough_ = expected_ - 1;
  }
  const int delta = static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(expected_)));
  if (delta > kJump || delta < -kJump) {
    buffer_.clear();
    nacks_.clear();
    keyStarts_.clear();
    keyRunning_ = false;
    expected_ += delta;
    noticedThrough_ = expected_ - 1;
    deliver(packet, out);
  } else if (delta < 0) {
    ++stats_.late;
    return false;
  } else if (delta > 0) {
    const int64_t number = expected_ + delta;
    const auto [slot, inserted] = buffer_.try_emplace(number, packet);
    if (!inserted) return false;
    ++stats_.outOfOrder;
    repaired(number, now);
    if (startsKey(*packet) != KeyStart::None) {
      keyStarts_.insert(number);
      noteKeyTimestamp(*packet, now);
    }
  } else {
    repaired(expected_, now);
    if (startsKey(*packet) != KeyStart::None) noteKeyTimestamp(*packet, now);
    deliver(packet, out);
  }
  drain(out);
  return true;
}

void RtpReorder::deliver(const rtc::message_ptr& packet, rtc::message_vector& out) {
  nacks_.erase(expected_);
  keyStarts_.erase(expected_);
  // The wait for a key picture ends only once one has gone out whole, from its start to its marker.
  if (keyAskedAt_) {
    // A slice start carries on a key picture whose parameter sets went out right before it; alone, it is
    // whole only behind a picture that ended.
    if (const KeyStart start = startsKey(*packet); start != KeyStart::None) {
      const bool carriesOn = keyRunning_ && lastDelivered_ == expected_ - 1;
      keyRunning_ = start == KeyStart::ParameterSets || carriesOn || followsAWholePicture(expected_);
    }
    if (keyRunning_ && hasMarker(*packet)) {
      keyRunning_ = false;
      keyAskedAt_.reset();
    }
  }
  lastTimestamp_ = timestampOf(*packet);
  lastMarker_ = hasMarker(*packet);
  lastDelivered_ = expected_;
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
  askKeyIfStale(now);

  // Nothing before a whole key picture is needed to show it, and what follows a lost number cannot be
  // shown without it: waiting longer would only hold the picture back.
  const bool oldestLost = !nacks_.empty() && nacks_.begin()->second.deemedLost;
  if (const auto key = oldestLost ? wholeKeyPicture() : std::nullopt) {
    skipTo(*key, out);
    if (buffer_.empty()) return;
  }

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
    giveUpThrough(*expired, now, out);
  } else if (buffer_.size() > kMaxBuffered) {
    giveUpThrough(buffer_.begin()->first - 1, now, out);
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
  std::vector<int64_t> ask;
  auto take = [&](int64_t number, NackEntry& entry) {
    if (entry.asks == 0) entry.firstAsked = now;
    entry.lastAsked = now;
    ++entry.asks;
    ask.push_back(number);
  };
  // A key picture's numbers first, and at once; then the others that are due.
  std::vector<std::pair<int64_t, NackEntry*>> rest;
  for (auto& [number, entry] : nacks_) {
    if (ask.size() >= kMaxNumbersPerNack) break;
    const bool again = entry.asks > 0 && entry.asks < kMaxAsks && now - entry.lastAsked >= kAskAgainNanos;
    if (entry.asks == 0 && inKeyPicture(number)) {
      take(number, entry);
    } else if (again || (entry.asks == 0 && now - entry.firstSeen >= kFirstAskNanos)) {
      rest.emplace_back(number, &entry);
    }
  }
  for (auto& [number, entry] : rest) {
    if (ask.size() >= kMaxNumbersPerNack) break;
    take(number, *entry);
  }
  if (!ask.empty() && send) {
    std::sort(ask.begin(), ask.end());
    std::vector<uint16_t> numbers(ask.begin(), ask.end());
    // Sent under the lock on purpose: the NACK must name exactly the numbers this state found missing.
    send(rtc::makeRtcpMessage({rtc::RtcpNack{1, mediaSsrc_, rtc::nackEntries(numbers)}}));
    stats_.askedAgain += static_cast<uint32_t>(ask.size());
  }
}

bool RtpReorder::inKeyPicture(int64_t number) const {
  if (keyTimestamps_.empty()) return false;
  auto isKey = [this](uint32_t timestamp) {
    return std::find(keyTimestamps_.begin(), keyTimestamps_.end(), timestamp) != keyTimestamps_.end();
  };
  const auto after = buffer_.upper_bound(number);
  if (after != buffer_.end() && isKey(timestampOf(*after->second))) return true;
  // The packet before it: waiting, or the last one delivered. A marker there ends its picture.
  if (after != buffer_.begin()) {
    const rtc::Message& before = *std::prev(after)->second;
    return !hasMarker(before) && isKey(timestampOf(before));
  }
  return !lastMarker_ && isKey(lastTimestamp_);
}

void RtpReorder::noteKeyTimestamp(const rtc::Message& packet, int64_t now) {
  // The first key picture to begin after a request answers it: how long that took is how long the next
  // request may go unanswered before it is presumed lost.
  if (keyPicturesBegun.fetch_add(1) == keyBegunAtAsk_ && keyAskedAt_) {
    const int64_t took = now - *keyAskedAt_;
    answerNanos_ = answerNanos_ == 0 ? std::max<int64_t>(took, 1) : (3 * answerNanos_ + took) / 4;
    storeKeyAnswer(answerNanos_);
  }
  const uint32_t timestamp = timestampOf(packet);
  if (std::find(keyTimestamps_.begin(), keyTimestamps_.end(), timestamp) != keyTimestamps_.end()) return;
  keyPicturesSeen.fetch_add(1, std::memory_order_relaxed);
  if (keyTimestamps_.size() >= kKeyTimestampsKept) keyTimestamps_.erase(keyTimestamps_.begin());
  keyTimestamps_.push_back(timestamp);
}

void RtpReorder::repaired(int64_t number, int64_t now) {
  const auto entry = nacks_.find(number);
  if (entry == nacks_.end()) return;
  if (entry->second.asks > 0) {
    const int64_t took = now - entry->second.firstAsked;
    // The median of the latest repairs: the few that come only from a sender's second retransmission, a
    // round of NACKs later, must not teach the reorder to wait for that round every time.
    repairs_[repairCount_++ % repairs_.size()] = std::max<int64_t>(took, 1);
    std::array<int64_t, kRepairsKept> recent{};
    const size_t n = std::min(repairCount_, repairs_.size());
    std::copy_n(repairs_.begin(), n, recent.begin());
    std::nth_element(recent.begin(), recent.begin() + n / 2, recent.begin() + n);
    repairNanos_ = recent[n / 2];
    // Before any request has been answered, a round trip as repairs measure it stands in for the answer.
    if (answerNanos_ == 0) storeKeyAnswer(2 * repairNanos_);
  }
  nacks_.erase(entry);
}

void RtpReorder::storeKeyAnswer(int64_t nanos) {
  keyAnswerNanos.store(std::clamp(nanos + kKeyAnswerMarginNanos, kKeyAnswerFloorNanos, kKeyAnswerCeilingNanos));
}

int64_t RtpReorder::staleNanos() const {
  if (repairNanos_ == 0) return kStaleFirstNanos;
  return std::clamp(4 * repairNanos_, kStaleFloorNanos, kStaleCeilingNanos);
}

void RtpReorder::askKeyIfStale(int64_t now) {
  const int64_t stale = staleNanos();
  std::optional<int64_t> newest;
  for (const auto& [number, entry] : nacks_) {
    if (entry.asks > 0 && !entry.deemedLost && now - entry.firstAsked >= stale) newest = number;
  }
  if (!newest) return;
  // Nothing after a lost number can be shown before a key picture, so the gaps behind it go with it, up to a
  // key picture already on its way: that one makes the request moot, and its own gaps still count, since
  // whether it comes whole decides whether the next one is needed.
  const auto keyOnItsWay = keyComingAfter(*newest);
  for (auto it = nacks_.begin(); it != nacks_.end() && (!keyOnItsWay || it->first < *keyOnItsWay); ++it) {
    it->second.deemedLost = true;
  }
  if (!keyOnItsWay) needKey(now);
}

std::optional<int64_t> RtpReorder::keyComingAfter(int64_t number) const {
  const auto start = std::find_if(keyStarts_.upper_bound(number), keyStarts_.end(),
                                  [this](int64_t start) { return opensPicture(start); });
  return start == keyStarts_.end() ? std::nullopt : std::optional<int64_t>(*start);
}

bool RtpReorder::opensPicture(int64_t start) const {
  const rtc::Message& packet = *buffer_.at(start);
  if (!lastMarker_ && timestampOf(packet) == lastTimestamp_) return false;
  return startsKey(packet) != KeyStart::Slice || followsAWholePicture(start);
}

bool RtpReorder::followsAWholePicture(int64_t start) const {
  if (const auto before = buffer_.find(start - 1); before != buffer_.end()) return hasMarker(*before->second);
  return lastDelivered_ == start - 1 && lastMarker_;
}

KeyStart RtpReorder::startsKey(const rtc::Message& packet) const {
  if (!keyFrameStart_) return KeyStart::None;
  const auto view = rtc::parseRtp(packet.data(), packet.size());
  return view ? keyFrameStart_(packet.data() + view->payloadOffset, view->payloadSize) : KeyStart::None;
}

void RtpReorder::needKey(int64_t now) {
  keyframeNeeded.exchange(true);
  keyNewlyNeeded_ = true;
  // Without a way to see key pictures there is nothing to end the repeats.
  if (!keyFrameStart_) return;
  // Owners let one request through per answer time unless a key picture has begun since: a need felt sooner
  // is held back there, so the wait for an answer still runs from the request that went out. Restarting it
  // would leave a lost request unrepeated for a second wait.
  if (keyAskedAt_ && keyPicturesBegun.load() == keyBegunAtAsk_ && now - *keyAskedAt_ < keyAnswerNanos.load()) return;
  keyAskedAt_ = now;
  keyBegunAtAsk_ = keyPicturesBegun.load();
}

int64_t RtpReorder::askAgainNanos() const {
  // A hair over what owners pace by, so that the repeat is never refused for coming early.
  if (keyPicturesBegun.load() == keyBegunAtAsk_) return keyAnswerNanos.load() + kAskAgainMarginNanos;
  return kKeyAskAgainNanos;
}

std::optional<int64_t> RtpReorder::wholeKeyPicture() const {
  for (const int64_t start : keyStarts_) {
    // Skipping drops the packet before it, and behind that hole a key picture of slices alone is taken
    // for one that lost its parameter sets: only one that brings its own is skipped to.
    if (!opensPicture(start) || startsKey(*buffer_.at(start)) != KeyStart::ParameterSets) continue;
    int64_t next = start;
    for (auto it = buffer_.find(start); it != buffer_.end() && it->first == next; ++it, ++next) {
      if (hasMarker(*it->second)) return start;
    }
  }
  return std::nullopt;
}

void RtpReorder::skipTo(int64_t key, rtc::message_vector& out) {
  // The waiting packets before it are dropped too: they follow a hole, and would only decode into
  // damaged pictures shown for an instant.
  stats_.skippedToKey += static_cast<uint32_t>(key - expected_);
  packetsAbandoned.fetch_add(static_cast<uint64_t>(key - expected_), std::memory_order_relaxed);
  buffer_.erase(buffer_.begin(), buffer_.lower_bound(key));
  nacks_.erase(nacks_.begin(), nacks_.lower_bound(key));
  keyStarts_.erase(keyStarts_.begin(), keyStarts_.lower_bound(key));
  keyRunning_ = false;
  expected_ = key;
  drain(out);
}

void RtpReorder::giveUpThrough(int64_t last, int64_t now, rtc::message_vector& out) {
  while (expected_ <= last) {
    auto waiting = buffer_.find(expected_);
    if (waiting != buffer_.end()) {
      rtc::message_ptr packet = std::move(waiting->second);
      buffer_.erase(waiting);
      deliver(packet, out);
    } else {
      ++stats_.givenUp;
      packetsAbandoned.fetch_add(1, std::memory_order_relaxed);
      ++expected_;
      keyRunning_ = false;
    }
  }
  nacks_.erase(nacks_.begin(), nacks_.lower_bound(expected_));
  // As for an overdue number: a key picture on its way behind the gap makes the request moot, and its own
  // gaps ask for the next one should it come broken. Asking anyway would answer every key picture still
  // arriving with another one, a key picture a frame while the loss lasts.
  if (!keyComingAfter(last)) needKey(now);
  drain(out);
}

void RtpReorder::logStatistics(int64_t now) {
  if (!windowStart_) windowStart_ = now;
  const int64_t length = now - *windowStart_;
  if (length < kStatisticsWindowNanos) return;
  char line[200];
  std::snprintf(line, sizeof line,
                "video packets: %u in %.0fs, %u out of order, %u asked again, %u given up, %u skipped to a key "
                "picture, %u late",
                stats_.received, static_cast<double>(length) * 1e-9, stats_.outOfOrder, stats_.askedAgain,
                stats_.givenUp, stats_.skippedToKey, stats_.late);
  janus::log(line);
  windowStart_ = now;
  stats_ = {};
}

}  // namespace brevanta::janus
