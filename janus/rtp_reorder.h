// Puts a received video track's RTP back into sequence order, asks for missing packets with generic
// NACKs, and skips a gap that stays open too long, asking the owner for a key frame. The wait it adds
// is bounded as a whole: a gap is given up kGiveUpNanos after it was found missing, however many gaps
// came before it, so under sustained loss the delay does not pile up gap after gap.
// A lost retransmission is not waited out before the key frame is asked for: once a number has gone
// unanswered for a few times what repairs usually take, it is deemed lost and the owner is asked at
// once; a whole key picture waiting behind it is then delivered straight away, what waits before it
// dropped. So a packet the sender cannot send again costs about one round trip and one key frame, not
// the whole deadline, while a gap that is merely young is still waited for.
// Until a whole key picture has gone out, the request is repeated: a request can be lost or refused on the
// way, and a key picture can lose a packet of its own. One that no key picture has begun to answer within
// keyAnswerNanos (as long as answers have been taking, and a margin) is presumed lost and repeated then;
// otherwise every kKeyAskAgainNanos.
// A key picture's missing packets are asked for at once and ahead of the others: nothing shows again
// before it is whole, so every millisecond of their repair is a millisecond of frozen picture.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "janus/key_start.h"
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
  // How long a NACKed number may stay unanswered before the key frame is asked for: four times the
  // time repairs take (the median of the latest kRepairsKept), within these bounds; before the first
  // repair, the middle one.
  static constexpr int64_t kStaleFloorNanos = 50'000'000;
  static constexpr int64_t kStaleFirstNanos = 150'000'000;
  static constexpr int64_t kStaleCeilingNanos = 250'000'000;
  static constexpr size_t kRepairsKept = 15;
  // Once a key picture has begun to answer the request but not gone out whole: a little over the 400 ms
  // that owners pace key frames at, so that a repeat is never refused for coming a hair early.
  static constexpr int64_t kKeyAskAgainNanos = 450'000'000;
  static constexpr int64_t kAskAgainMarginNanos = 10'000'000;
  // How long a key request waits for its answer: what answers have taken and a margin for the sender's
  // next picture coming later in its frame interval, within these bounds; before the first answer, two
  // repair times stand in for what it takes; before the first repair too, the ceiling.
  static constexpr int64_t kKeyAnswerFloorNanos = 100'000'000;
  static constexpr int64_t kKeyAnswerCeilingNanos = 400'000'000;
  static constexpr int64_t kKeyAnswerMarginNanos = 50'000'000;
  static constexpr size_t kKeyTimestampsKept = 4;

  // Counters of the current statistics window.
  struct Statistics {
    uint32_t received = 0;
    uint32_t outOfOrder = 0;
    uint32_t askedAgain = 0;
    uint32_t givenUp = 0;
    uint32_t late = 0;
    uint32_t skippedToKey = 0;  // numbers passed over because a whole key picture waited behind them
  };

  // Whether an RTP payload begins a key picture, and how (see startsKeyFrame); without one, no skipping ahead.
  using KeyFrameStart = std::function<KeyStart(const std::byte* payload, size_t size)>;

  explicit RtpReorder(const Clock& clock = Clock::system(), KeyFrameStart keyFrameStart = {});

  // Called, outside the reorder's lock and on the thread that brought the packet, each time
  // keyframeNeeded is set, so that the owner need not wait for the next delivered frame to ask.
  void setKeyframeListener(std::function<void()> listener);

  void incoming(rtc::message_vector& messages, const rtc::message_callback& send) override;

  Statistics statistics() const;

  // Set when a gap is given up or a NACK goes unanswered too long with no key picture on its way behind
  // it, and again while no whole key picture comes; the owner exchanges it with false when it asks for a
  // key frame.
  std::atomic<bool> keyframeNeeded{false};
  // Packets that began a key picture, counted as they arrive (whole or not): the answers to key requests.
  std::atomic<uint32_t> keyPicturesBegun{0};
  // Since the start, never reset: video packets received, and numbers never delivered (given up, or passed
  // over for a whole key picture behind them). Owners judge a stretch of time by their growth.
  std::atomic<uint64_t> packetsReceived{0};
  // Key pictures of which a packet that begins one arrived (a parameter set or the first slice), each
  // counted once however many of those it has: what the sender sent, less the few lost altogether.
  std::atomic<uint64_t> keyPicturesSeen{0};
  std::atomic<uint64_t> packetsAbandoned{0};
  // The time a key request may go unanswered before it is presumed lost. Owners pace their own requests
  // by it; the reorder repeats its own a little after.
  std::atomic<int64_t> keyAnswerNanos{kKeyAnswerCeilingNanos};

private:
  struct NackEntry {
    int64_t firstSeen = 0;
    int64_t firstAsked = 0;
    int64_t lastAsked = 0;
    int asks = 0;
    bool deemedLost = false;  // this number, or one before it, went unanswered too long
  };

  // Sequence numbers are kept unwrapped (64-bit) so that maps order them in sequence order across
  // the 16-bit wrap; `expected_` is the unwrapped form of the next number to deliver.
  // False when the packet changed nothing (late, or a copy of one already waiting).
  bool accept(const rtc::message_ptr& packet, uint16_t seq, int64_t now, rtc::message_vector& out);
  void deliver(const rtc::message_ptr& packet, rtc::message_vector& out);
  void drain(rtc::message_vector& out);
  void handleLoss(int64_t now, const rtc::message_callback& send, rtc::message_vector& out);
  void noteMissing(int64_t now);
  void askAgain(int64_t now, const rtc::message_callback& send);
  // Whether a missing number lies inside a key picture: a packet next to it belongs to one, and the
  // picture does not end before it.
  bool inKeyPicture(int64_t number) const;
  void noteKeyTimestamp(const rtc::Message& packet, int64_t now);
  // A missing number has arrived: it leaves the NACK list, and how long its repair took is learnt.
  void repaired(int64_t number, int64_t now);
  int64_t staleNanos() const;
  // keyAnswerNanos from the time an answer takes.
  void storeKeyAnswer(int64_t nanos);
  void askKeyIfStale(int64_t now);
  void needKey(int64_t now);
  int64_t askAgainNanos() const;
  // Whether a waiting key start can open a picture: not when its access unit has partly gone out already
  // (a slice behind a lost parameter set), since skipping to it would leave a hole in that access unit; nor,
  // for a slice, unless the packet before it is here and ended the picture before: otherwise the parameter
  // sets it needs (new ones, at a new picture size) may be what is missing.
  bool opensPicture(int64_t start) const;
  // Whether a key start's slice follows straight on from a packet that ended the picture before it.
  bool followsAWholePicture(int64_t start) const;
  // The first waiting key start after `number` that can open a picture, if any.
  std::optional<int64_t> keyComingAfter(int64_t number) const;
  // The first waiting key picture that brings its parameter sets and whose packets are all here up to its
  // marker, if any.
  std::optional<int64_t> wholeKeyPicture() const;
  KeyStart startsKey(const rtc::Message& packet) const;
  // Delivers what waits up to and including `last`, skipping the numbers still missing there.
  void giveUpThrough(int64_t last, int64_t now, rtc::message_vector& out);
  // Drops everything before a whole key picture and delivers from it on.
  void skipTo(int64_t key, rtc::message_vector& out);
  void logStatistics(int64_t now);

  const Clock& clock_;
  const KeyFrameStart keyFrameStart_;
  mutable std::mutex mutex_;
  std::function<void()> listener_;
  bool keyNewlyNeeded_ = false;  // set during one incoming() call, reported after it
  std::optional<int64_t> keyAskedAt_;  // while a key picture is awaited: when it was last asked for
  uint32_t keyBegunAtAsk_ = 0;         // keyPicturesBegun then
  bool keyRunning_ = false;            // a key picture's packets are going out without a hole so far
  std::array<int64_t, kRepairsKept> repairs_{};  // first-NACK-to-arrival times of the latest repairs
  size_t repairCount_ = 0;
  int64_t repairNanos_ = 0;      // their median; 0 before the first repair
  int64_t answerNanos_ = 0;      // smoothed request-to-key-picture time; 0 before the first answer
  bool started_ = false;
  int64_t expected_ = 0;
  uint32_t mediaSsrc_ = 0;
  std::map<int64_t, rtc::message_ptr> buffer_;
  // Every number found missing and not yet delivered or given up, with when it was found missing. An
  // entry lives until its gap closes or is given up, so its age and its ask count are never restarted.
  std::map<int64_t, NackEntry> nacks_;
  int64_t noticedThrough_ = 0;  // every gap at or before this number has its entry
  std::set<int64_t> keyStarts_;  // waiting numbers that begin a key picture
  std::vector<uint32_t> keyTimestamps_;  // RTP timestamps of the latest key pictures begun
  uint32_t lastTimestamp_ = 0;           // of the last packet delivered
  bool lastMarker_ = true;
  std::optional<int64_t> lastDelivered_;  // its number
  std::optional<int64_t> windowStart_;
  Statistics stats_;
};

}  // namespace brevanta::janus
