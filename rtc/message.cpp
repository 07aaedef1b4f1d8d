/*
 * Builds shared messages from a size, a copied byte range or a moved buffer, each with optional
 * frame info.
 */
#include "rtc/message.h"

namespace brevanta::rtc {

message_ptr make_message(size_t size, Message::Type type, std::shared_ptr<FrameInfo> frameInfo) {
  auto message = std::make_shared<Message>(size, type);
  message->frameInfo = std::move(frameInfo);
  return message;
}

message_ptr make_message(const byte* data, size_t size, Message::Type type,
                         std::shared_ptr<FrameInfo> frameInfo) {
  auto message = std::make_shared<Message>(data, data + size, type);
  message->frameInfo = std::move(frameInfo);
  return message;
}

message_ptr make_message(binary&& data, Message::Type type, std::shared_ptr<FrameInfo> frameInfo) {
  // Starts with zero bytes, then move-assigns the vector base, so the message takes over the
  // caller's storage instead of copying the payload.
  auto message = std::make_shared<Message>(0, type);
  static_cast<binary&>(*message) = std::move(data);
  message->frameInfo = std::move(frameInfo);
  return message;
}

}  // namespace brevanta::rtc
