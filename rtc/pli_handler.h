#pragma once
// Calls its callback when the receiver asks for a key frame (PLI or FIR).

#include <functional>

#include "rtc/media_handler.h"

namespace brevanta::rtc {

class PliHandler final : public MediaHandler {
 public:
  explicit PliHandler(std::function<void()> onPli);
  void incoming(message_vector& messages, const message_callback& send) override;

 private:
  std::function<void()> onPli_;
};

}  // namespace brevanta::rtc
