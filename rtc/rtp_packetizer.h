#pragma once
// Turning outgoing frames into RTP packets. The plain packetizer makes one packet of each message
// (one Opus packet per RTP packet); the codec packetizers split an access unit into NAL units and
// those into packets. The marker bit is set on an access unit's last packet.

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/media_handler.h"

namespace brevanta::rtc {

struct RtpPacketizationConfig {
  RtpPacketizationConfig(uint32_t ssrc, std::string cname, uint8_t payloadType, uint32_t clockRate);

  const uint32_t ssrc;
  const std::string cname;
  const uint8_t payloadType;
  const uint32_t clockRate;
  // Advanced by the one packetizer that uses this configuration, under its lock.
  uint16_t sequenceNumber;  // the next one to send; random at first
  uint32_t timestamp;       // of the last frame; used for a frame that brings none
};

class RtpPacketizer : public MediaHandler {
 public:
  static constexpr size_t kDefaultMaxPayloadSize = 1220;

  explicit RtpPacketizer(std::shared_ptr<RtpPacketizationConfig> config);

  // Binary messages become packets; control messages pass unchanged.
  void outgoing(message_vector& messages, const message_callback& send) override;

  const std::shared_ptr<RtpPacketizationConfig>& config() const { return config_; }

 protected:
  // One packet's payload: a few header bytes of the payload format, then a slice of the frame.
  struct Piece {
    std::array<byte, 3> prefix{};
    size_t prefixSize = 0;
    const byte* data = nullptr;
    size_t size = 0;
  };
  virtual void fragment(const Message& frame, std::vector<Piece>& pieces);

 private:
  std::shared_ptr<RtpPacketizationConfig> config_;
  std::mutex mutex_;
  std::vector<Piece> pieces_;
};

}  // namespace brevanta::rtc
