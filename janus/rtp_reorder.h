// Puts a received video track's RTP back into sequence order, asks for missing packets with generic
// NACKs, and skips a gap that stays open too long, asking the owner for a key frame. The wait it adds
// is bounded as a whole: a gap is given up kGiveUpNanos after it was found missing, however many gaps
// came before it, so under sustained loss the delay does not pile up gap after gap.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "platform/clock.h"
#include "rtc/media_handler.h"

namespace brevanta::janus {

// The share of received video packets (0..90 %) the reorder drops on purpose, to try the repair path
// under loss. Read once per process from BREVANTA_LINK_DROP_PCT.
int linkDropPercent();
// The rule behind it: unset, negative or not a number → 0; above 90 → 90.
int parseLinkDropPercent(const char* text);

class RtpReorder final : public rtc::MediaHandler {
public:
  static constexpr int64_t kFirstAskNanos = 20'000'000;
  static constexpr int64_t kAskAgainNanos = 30'000'000;
  static constexpr int kMaxAsks = 10;
  static constexpr size_t kMaxNumbersPerNack = 64;
  static constexpr int64_t kGiveUpNanos = 301'000'000;
  static constexpr size_t kMaxBuffered = 900;
  static constexpr int kJump = 3000;
  static constexpr int64_t kStatisticsWindowNanos = 5'000'000'000;

  // Counters of the current statistics window.
  struct Statistics {
    uint32_t received = 0;
    uint32_t outOfOrder = 0;
    uint32_t askedAgain = 0;
    uint32_t givenUp = 0;
    uint32_t late = 0;
  };

  explicit RtpReorder(const Clock& clock = Clock::system());

  void incoming(rtc::message_vector& messages, const rtc::message_callback& send) override;

  Statistics statistics() const;

  // Set on every give-up; the owner exchanges it with false when it asks for a key frame.
  std::atomic<bool> keyframeNeeded{false};

private:
  struct NackEntry {
    int64_t firstSeen = 0;
    int64_t lastAsked = 0;
    int asks = 0;
  };

  // Sequence numbers are kept unwrapped (64-bit) so that maps order them in sequence order across
  // the 16-bit wrap; `expected_` is the unwrapped form of the next number to deliver.
  // False when the packet changed nothing (late, or a copy of one already waiting).
  bool accept(const rtc::message_ptr& packet, uint16_t seq, rtc::message_vector& out);
  void deliver(const rtc::message_ptr& packet, rtc::message_vector& out);
  void drain(rtc::message_vector& out);
  void handleLoss(int64_t now, const rtc::message_callback& send, rtc::message_vector& out);
  void noteMissing(int64_t now);
  void askAgain(int64_t now, const rtc::message_callback& send);
  // Delivers what waits up to and including `last`, skipping the numbers still missing there.
  void giveUpThrough(int64_t last, rtc::message_vector& out);
  void logStatistics(int64_t now);

  const Clock& clock_;
  mutable std::mutex mutex_;
  bool started_ = false;
  int64_t expected_ = 0;
  uint32_t mediaSsrc_ = 0;
  std::map<int64_t, rtc::message_ptr> buffer_;
  // Every number found missing and not yet delivered or given up, with when it was found missing. An
  // entry lives until its gap closes or is given up, so its age and its ask count are never restarted.
  std::map<int64_t, NackEntry> nacks_;
  int64_t noticedThrough_ = 0;  // every gap at or before this number has its entry
  std::optional<int64_t> windowStart_;
  Statistics stats_;
};

}  // namespace brevanta::janus
