// Wire byte totals of one publisher or subscriber, counted by the last handler of every track's chain.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "rtc/media_handler.h"

namespace brevanta::janus {

struct ByteCount {
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> received{0};
};

// Counts each message with 38 bytes of IP, UDP and SRTP overhead, so the totals approximate what the
// network carried; messages pass unchanged.
class ByteCounter : public rtc::MediaHandler {
public:
  static constexpr uint64_t kOverheadBytes = 38;

  explicit ByteCounter(std::shared_ptr<ByteCount> count);
  ~ByteCounter() override;

  void incoming(rtc::message_vector& messages, const rtc::message_callback& send) override;
  void outgoing(rtc::message_vector& messages, const rtc::message_callback& send) override;

private:
  std::shared_ptr<ByteCount> count_;
};

std::shared_ptr<ByteCounter> makeByteCounter(std::shared_ptr<ByteCount> count);

}  // namespace brevanta::janus
