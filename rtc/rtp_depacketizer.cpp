/*
 * Collects packets that share a timestamp and turns each group into one frame when its marker or
 * another timestamp arrives. incoming replaces the batch with the finished frames and the messages
 * it lets through, and packets of an open frame stay held between calls. flush orders the group,
 * checks it for holes, has the subclass assemble it and decides whether it may go on. The mutex is
 * held throughout, so the codec hooks run under it and must not call incoming.
 */
#include "rtc/rtp_depacketizer.h"

#include "rtc/nal_unit.h"

#include <algorithm>

namespace brevanta::rtc {

namespace {
// Far above a 4K key frame; a stream that never sets the marker or changes timestamp is cut here.
constexpr size_t kMaxFramePackets = 8192;
constexpr size_t kMaxFrameBytes = 8 * 1024 * 1024;
}  // namespace

void RtpDepacketizer::FragmentedUnit::begin(binary& out, uint16_t sequenceNumber) {
  if (open_) drop(out);
  open_ = true;
  next_ = static_cast<uint16_t>(sequenceNumber + 1);
  // Taken before the start code is written, so that drop removes the start code together with the
  // partial unit.
  start_ = out.size();
  appendStartCode(out);
}

void RtpDepacketizer::FragmentedUnit::drop(binary& out) {
  if (open_) out.resize(start_);
  open_ = false;
}

void RtpDepacketizer::appendStartCode(binary& out) {
  static constexpr byte kStartCode[] = {byte{0}, byte{0}, byte{0}, byte{1}};
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
}

void RtpDepacketizer::incoming(message_vector& messages, const message_callback&) {
  message_vector out;
  std::lock_guard lock(mutex_);
  for (auto& message : messages) {
    if (isRtcp(*message) || message->type != Message::Binary) {
      out.push_back(std::move(message));
      continue;
    }
    auto view = parseRtp(*message);
    if (!view) continue;
    // This packet's number lets flush prove the old frame's end even when its marker never came.
    if (!packets_.empty() && packets_.front().view.timestamp != view->timestamp) flush(out, view->sequenceNumber);
    if (overflowed_) {
      // Later packets of an oversized frame only move its last number on, so that the next frame
      // can still be seen to follow it.
      overflowLast_ = view->sequenceNumber;
      continue;
    }
    bytes_ += view->payloadSize;
    if (packets_.size() >= kMaxFramePackets || bytes_ > kMaxFrameBytes) {
      overflowed_ = true;  // the rest of this timestamp is dropped
      overflowLast_ = view->sequenceNumber;
      // One packet stays, as its timestamp tells when the next frame begins.
      packets_.resize(1);
      continue;
    }
    const bool marker = view->marker;
    packets_.push_back({std::move(message), *view});
    if (marker) flush(out, std::nullopt);
  }
  messages = std::move(out);
}

RtpDepacketizer::Slice RtpDepacketizer::pictureOf(const binary& frame) const {
  Slice picture = Slice::None;
  for (auto unit : splitNalUnits(frame, NalSeparator::StartSequence)) {
    const Slice slice = sliceOf(unit);
    if (slice == Slice::Key) return Slice::Key;
    if (slice == Slice::Delta) picture = Slice::Delta;
  }
  return picture;
}

bool RtpDepacketizer::holdsParameterSets(const binary& frame) const {
  unsigned held = 0;
  for (auto unit : splitNalUnits(frame, NalSeparator::StartSequence)) held |= parameterSetOf(unit);
  return held == parameterSetsNeeded();
}

void RtpDepacketizer::flush(message_vector& out, std::optional<uint16_t> next) {
  if (packets_.empty()) return;
  const uint32_t timestamp = packets_.front().view.timestamp;
  const uint8_t payloadType = packets_.front().view.payloadType;
  // In sequence order, counted from the first packet that arrived (wrap-safe).
  const uint16_t base = packets_.front().view.sequenceNumber;
  // Casting the difference to a signed 16-bit value keeps order over the wrap: with base 65534,
  // number 1 sorts as 3 and 65533 as -1.
  std::stable_sort(packets_.begin(), packets_.end(), [base](const Packet& a, const Packet& b) {
    return static_cast<int16_t>(a.view.sequenceNumber - base) < static_cast<int16_t>(b.view.sequenceNumber - base);
  });
  const uint16_t first = packets_.front().view.sequenceNumber;
  const uint16_t last = overflowed_ ? overflowLast_ : packets_.back().view.sequenceNumber;
  bool whole = !overflowed_;
  for (size_t i = 1; whole && i < packets_.size(); ++i) {
    // A repeated number breaks the run just as a gap does.
    whole = packets_[i].view.sequenceNumber == static_cast<uint16_t>(packets_[i - 1].view.sequenceNumber + 1);
  }
  const bool endsWhole = packets_.back().view.marker || (next && *next == static_cast<uint16_t>(last + 1));
  const bool firstFrame = !anyFrame_;
  const bool follows = anyFrame_ && first == static_cast<uint16_t>(previousLast_ + 1);
  anyFrame_ = true;
  // Recorded for dropped frames too; awaitingKey_ carries their damage on to the frames behind
  // them.
  previousLast_ = last;
  binary frame;
  if (whole && endsWhole) {
    frame.reserve(bytes_ + 4 * packets_.size() + 16);
    assemble(packets_, frame);
    const Slice picture = pictureOf(frame);
    const bool opens = startsAccessUnit(packets_.front());
    // A hole before this frame may have taken a frame it predicts from, or its own parameter sets (before
    // the first frame there are none that its slices could be misread against).
    if (!follows) awaitingKey_ = true;
    const bool setsKnown = follows || firstFrame || holdsParameterSets(frame);
    // A frame of parameter sets alone also passes here, since only a delta picture is ruled out.
    const bool selfContained = opens && picture != Slice::Delta && setsKnown;
    if (awaitingKey_ && !selfContained) {
      frame.clear();
      dependentFrames_.fetch_add(1);
    } else if (picture != Slice::None) {
      // Only a picture ends the wait. Parameter sets sent ahead go out but leave it on, so a delta
      // right behind them is still held back.
      awaitingKey_ = false;
    }
  } else {
    incompleteFrames_.fetch_add(1);
    awaitingKey_ = true;
  }
  // Empty when the frame was rejected above or when assemble found nothing to write.
  if (!frame.empty()) {
    auto info = std::make_shared<FrameInfo>(timestamp);
    info->payloadType = payloadType;
    out.push_back(make_message(std::move(frame), Message::Binary, std::move(info)));
  }
  // Reset on every path, dropped frames included, so the next timestamp starts clean with
  // overflowed_ off.
  packets_.clear();
  bytes_ = 0;
  overflowed_ = false;
}

}  // namespace brevanta::rtc
