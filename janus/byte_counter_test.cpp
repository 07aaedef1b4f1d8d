/*
 * Checks the byte totals for whole batches through a handler chain, and that a counter called
 * directly leaves its batch alone. Each counting case sends the same sizes out and then in and
 * reads both totals after each pass, so bytes booked under the wrong direction show up.
 */
#include "janus/byte_counter.h"

#include <gtest/gtest.h>

#include "rtc/media_handler.h"

namespace brevanta::janus {
namespace {

TEST(ByteCounterTest, CountsEachMessageWithItsOverheadAndPassesThemOn) {
  struct Case {
    std::vector<size_t> sizes;  // 0: an empty slot in the batch
    uint64_t bytes;
  };
  // Three messages of 100 bytes make 3 * (100 + 38) = 414. In the last case the empty slot adds
  // nothing, leaving 1238 and 98.
  const std::vector<Case> cases = {
      {{100, 100, 100}, 414},
      {{}, 0},
      {{1200, 0, 60}, 1238 + 98},
  };
  for (const Case& c : cases) {
    auto count = std::make_shared<ByteCount>();
    auto counter = makeByteCounter(count);
    rtc::MediaHandlerChain chain;  // last in a chain, as the tracks use it
    chain.set(std::make_shared<rtc::MediaHandler>());
    chain.append(counter);

    auto batch = [&] {
      rtc::message_vector messages;
      for (size_t size : c.sizes) messages.push_back(size ? rtc::make_message(size) : nullptr);
      return messages;
    };
    rtc::message_vector out = batch();
    chain.outgoing(out, [](rtc::message_ptr) {});
    EXPECT_EQ(count->sent.load(), c.bytes);
    EXPECT_EQ(count->received.load(), 0u);
    rtc::message_vector in = batch();
    chain.incoming(in, [](rtc::message_ptr) {});
    EXPECT_EQ(count->received.load(), c.bytes);
    EXPECT_EQ(count->sent.load(), c.bytes);
  }
}

TEST(ByteCounterTest, LeavesTheMessagesAsTheyWere) {
  auto count = std::make_shared<ByteCount>();
  ByteCounter counter(count);
  rtc::message_vector messages{rtc::make_message(10), rtc::make_message(20, rtc::Message::Control)};
  const rtc::message_vector before = messages;
  counter.outgoing(messages, [](rtc::message_ptr) {});
  // Compares pointers: the same message objects in the same order, which is why a size is checked
  // on its own.
  EXPECT_EQ(messages, before);
  EXPECT_EQ(messages[1]->size(), 20u);
}

}  // namespace
}  // namespace brevanta::janus
