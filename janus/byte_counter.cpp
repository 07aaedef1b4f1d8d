/*
 * Adds up the sizes of each batch of messages plus a fixed overhead per message, and adds the sum
 * to a count shared with the caller, separately for each direction.
 */
#include "janus/byte_counter.h"

#include <utility>

namespace brevanta::janus {

namespace {

uint64_t wireBytes(const rtc::message_vector& messages) {
  uint64_t total = 0;
  for (const auto& message : messages) {
    // A slot may be null; it then adds no overhead either.
    if (message) total += message->size() + ByteCounter::kOverheadBytes;
  }
  return total;
}

}  // namespace

ByteCounter::ByteCounter(std::shared_ptr<ByteCount> count) : count_(std::move(count)) {}

ByteCounter::~ByteCounter() = default;

void ByteCounter::incoming(rtc::message_vector& messages, const rtc::message_callback&) {
  // Relaxed suffices: each total is a lone sum and orders no other memory.
  count_->received.fetch_add(wireBytes(messages), std::memory_order_relaxed);
}

void ByteCounter::outgoing(rtc::message_vector& messages, const rtc::message_callback&) {
  count_->sent.fetch_add(wireBytes(messages), std::memory_order_relaxed);
}

std::shared_ptr<ByteCounter> makeByteCounter(std::shared_ptr<ByteCount> count) {
  return std::make_shared<ByteCounter>(std::move(count));
}

}  // namespace brevanta::janus
