#pragma once
// Calls its callback with the bitrate of every REMB the receiver sends (bit/s, capped to 32 bits).

#include <functional>

#include "rtc/media_handler.h"

namespace brevanta::rtc {

class RembHandler final : public MediaHandler {
 public:
  explicit RembHandler(std::function<void(unsigned int)> onRemb);
  void incoming(message_vector& messages, const message_callback& send) override;

 private:
  std::function<void(unsigned int)> onRemb_;
};

}  // namespace brevanta::rtc
