#include "rtc/media_handler.h"

#include <gtest/gtest.h>

#include <string>

namespace brevanta::rtc {
namespace {

// Appends its tag to every message it sees, and can send a message of its own.
class Tagger final : public MediaHandler {
 public:
  Tagger(char tag, std::string* trace, bool takesRequests = false)
      : tag_(tag), trace_(trace), takesRequests_(takesRequests) {}

  void outgoing(message_vector& messages, const message_callback& send) override {
    for (auto& m : messages) m->push_back(static_cast<byte>(tag_));
    if (tag_ == 'b') send(make_message(1, Message::Control));
  }
  void incoming(message_vector& messages, const message_callback&) override {
    for (auto& m : messages) m->push_back(static_cast<byte>(tag_));
    if (tag_ == 'c') messages.push_back(nullptr);  // an emptied slot must not reach the next handler
  }
  bool requestKeyframe(const message_callback&) override {
    *trace_ += tag_;
    return takesRequests_;
  }
  bool requestBitrate(unsigned int bitrate, const message_callback&) override {
    *trace_ += std::to_string(bitrate);
    return takesRequests_;
  }

 private:
  char tag_;
  std::string* trace_;
  bool takesRequests_;
};

std::string text(const Message& m) {
  std::string out;
  for (byte b : m) out += static_cast<char>(b);
  return out;
}

TEST(MediaHandlerChain, RunsOutgoingFirstToLastAndIncomingLastToFirst) {
  std::string trace;
  MediaHandlerChain chain;
  chain.set(std::make_shared<Tagger>('a', &trace));
  chain.append(std::make_shared<Tagger>('b', &trace, true));
  chain.append(std::make_shared<Tagger>('c', &trace));

  message_vector sent;
  auto send = [&](message_ptr m) { sent.push_back(m); };

  message_vector out{make_message(0)};
  chain.outgoing(out, send);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(text(*out[0]), "abc");
  ASSERT_EQ(sent.size(), 1u);  // what a handler sends skips the rest of the chain
  EXPECT_EQ(sent[0]->size(), 1u);  // not tagged by 'c'

  message_vector in{make_message(0)};
  chain.incoming(in, send);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(text(*in[0]), "cba");

  // Requests stop at the first handler that takes them.
  EXPECT_TRUE(chain.requestKeyframe(send));
  EXPECT_EQ(trace, "ab");
  trace.clear();
  EXPECT_TRUE(chain.requestBitrate(300000, send));
  EXPECT_EQ(trace, "300000300000");

  chain.set(std::make_shared<Tagger>('z', &trace));
  EXPECT_EQ(chain.handlers().size(), 1u);
  EXPECT_FALSE(chain.requestKeyframe(send));
}

TEST(MediaHandlerChain, EmptyChainPassesMessagesThrough) {
  MediaHandlerChain chain;
  EXPECT_TRUE(chain.empty());
  message_vector batch{make_message(3), nullptr};
  chain.incoming(batch, [](message_ptr) {});
  EXPECT_EQ(batch.size(), 1u);
  EXPECT_FALSE(chain.requestKeyframe([](message_ptr) {}));
}

}  // namespace
}  // namespace brevanta::rtc
