#pragma once
// Turning received RTP packets back into frames. Packets are grouped by RTP timestamp: a frame is
// complete when its marker packet arrives or when a packet with another timestamp does. The frame
// goes on as one Binary message in Annex-B form (every NAL unit behind 00 00 00 01) with its RTP
// timestamp in frameInfo. A NAL unit whose fragments are broken or incomplete is dropped whole;
// the frame keeps its other units. RTCP passes through.

#include <mutex>
#include <vector>

#include "rtc/media_handler.h"
#include "rtc/rtp.h"

namespace brevanta::rtc {

class RtpDepacketizer : public MediaHandler {
 public:
  void incoming(message_vector& messages, const message_callback& send) override;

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

  static void appendStartCode(binary& out);

 private:
  void flush(message_vector& out);

  std::mutex mutex_;
  std::vector<Packet> packets_;
  size_t bytes_ = 0;
  bool overflowed_ = false;
};

}  // namespace brevanta::rtc
