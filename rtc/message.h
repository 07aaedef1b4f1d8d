#pragma once
// Messages that travel through a track's handler chain: RTP as Binary, RTCP as Control.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace brevanta::rtc {

using byte = std::byte;
using binary = std::vector<byte>;

// What a depacketized frame (or a frame handed to a packetizer) carries besides its bytes.
struct FrameInfo {
  FrameInfo() = default;
  explicit FrameInfo(uint32_t rtpTimestamp) : timestamp(rtpTimestamp) {}
  uint32_t timestamp = 0;   // RTP clock
  uint8_t payloadType = 0;  // 0: not given
};

struct Message : binary {
  enum Type { Binary, String, Control, Reset };

  Message(size_t size, Type type = Binary) : binary(size), type(type) {}
  template <typename Iterator>
  Message(Iterator begin, Iterator end, Type type = Binary) : binary(begin, end), type(type) {}

  Type type;
  // Set on a whole frame (packetizer input, depacketizer output); null on a plain packet.
  std::shared_ptr<FrameInfo> frameInfo;
};

using message_ptr = std::shared_ptr<Message>;
using message_vector = std::vector<message_ptr>;
using message_callback = std::function<void(message_ptr)>;

message_ptr make_message(size_t size, Message::Type type = Message::Binary,
                         std::shared_ptr<FrameInfo> frameInfo = nullptr);
message_ptr make_message(const byte* data, size_t size, Message::Type type = Message::Binary,
                         std::shared_ptr<FrameInfo> frameInfo = nullptr);
template <typename Iterator>
message_ptr make_message(Iterator begin, Iterator end, Message::Type type = Message::Binary,
                         std::shared_ptr<FrameInfo> frameInfo = nullptr) {
  auto message = std::make_shared<Message>(begin, end, type);
  message->frameInfo = std::move(frameInfo);
  return message;
}
message_ptr make_message(binary&& data, Message::Type type = Message::Binary,
                         std::shared_ptr<FrameInfo> frameInfo = nullptr);

}  // namespace brevanta::rtc
