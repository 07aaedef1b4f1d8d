#pragma once
// Turning received RTP packets back into frames. Packets are grouped by RTP timestamp: a frame ends
// when its marker packet arrives or when a packet with another timestamp does. It goes on as one
// Binary message in Annex-B form (every NAL unit behind 00 00 00 01) with its RTP timestamp in
// frameInfo, but only when none of its packets is missing: its sequence numbers follow on from the
// previous frame's last one without a hole, and it ends with its marker or right before the next
// frame's first packet. A frame with a hole would decode into a damaged picture, so it is dropped
// whole (and counted). So would every frame that predicts from it: once a frame is dropped, no picture
// goes on until a whole key picture, which needs nothing before it, only to begin where an access unit
// begins. The stream's pictures must begin with one too. A key picture behind a hole must also hold its
// own parameter sets: the hole may have held new ones (a key picture at another size), and its slices
// would be decoded against the old. RTCP passes through.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "rtc/media_handler.h"
#include "rtc/rtp.h"

namespace brevanta::rtc {

class RtpDepacketizer : public MediaHandler {
 public:
  void incoming(message_vector& messages, const message_callback& send) override;

  // Frames dropped because a packet of theirs never arrived (or they outgrew every sane bound).
  uint64_t incompleteFrames() const { return incompleteFrames_.load(); }
  // Whole frames dropped because a frame they may predict from was dropped, or came before any key picture.
  uint64_t dependentFrames() const { return dependentFrames_.load(); }

 protected:
  // Fragmented unit being put together in the frame's output, dropped unless it ends in sequence.
  class FragmentedUnit {
   public:
    void begin(binary& out, uint16_t sequenceNumber);
    bool continues(uint16_t sequenceNumber) const { return open_ && sequenceNumber == next_; }
    void advance() { ++next_; }
    void end() { open_ = false; }
    void drop(binary& out);  // removes the partial unit from the output
    bool open() const { return open_; }

   private:
    bool open_ = false;
    uint16_t next_ = 0;
    size_t start_ = 0;
  };

  struct Packet {
    message_ptr message;
    RtpView view;
    const byte* payload() const { return message->data() + view.payloadOffset; }
  };

  // Appends the frame's NAL units to `out`; packets are in sequence order.
  virtual void assemble(const std::vector<Packet>& packets, binary& out) = 0;

  // Whether the packet's first NAL unit opens an access unit: a parameter set, SEI or delimiter, or the
  // first slice of a picture. Decides whether the first frame seen lost nothing before it.
  virtual bool startsAccessUnit(const Packet& packet) const = 0;

  // What a NAL unit (its header first) holds of a picture.
  enum class Slice { None, Delta, Key };
  virtual Slice sliceOf(std::span<const byte> unit) const = 0;
  // A bit for each kind of parameter set (0 for any other unit), and the bits a key picture needs.
  virtual unsigned parameterSetOf(std::span<const byte> unit) const = 0;
  virtual unsigned parameterSetsNeeded() const = 0;

  static void appendStartCode(binary& out);

 private:
  // Key when any slice is a key picture's, None for a frame without slices (parameter sets alone).
  Slice pictureOf(const binary& frame) const;
  bool holdsParameterSets(const binary& frame) const;
  // `next` is the first packet of the following frame when that is what ends this one.
  void flush(message_vector& out, std::optional<uint16_t> next);

  std::mutex mutex_;
  std::vector<Packet> packets_;
  size_t bytes_ = 0;
  bool overflowed_ = false;
  uint16_t overflowLast_ = 0;  // the last packet seen of an overflowed frame
  bool anyFrame_ = false;
  uint16_t previousLast_ = 0;  // the last sequence number of the frame before
  bool awaitingKey_ = true;    // a frame was dropped (or none went out yet): only a key picture goes on
  std::atomic<uint64_t> incompleteFrames_{0};
  std::atomic<uint64_t> dependentFrames_{0};
};

}  // namespace brevanta::rtc
