// A publisher's send chain and a subscriber's receive chain joined by a lossy in-memory transport:
// the handlers as the two ends use them, with feedback flowing back through `send`.

#include <gtest/gtest.h>

#include <random>

#include "rtc/h264_rtp_depacketizer.h"
#include "rtc/h264_rtp_packetizer.h"
#include "rtc/pli_handler.h"
#include "rtc/remb_handler.h"
#include "rtc/rtcp.h"
#include "rtc/rtcp_nack_responder.h"
#include "rtc/rtcp_receiving_session.h"
#include "rtc/rtcp_sr_reporter.h"
#include "rtc/rtp.h"

namespace brevanta::rtc {
namespace {

binary keyFrame(size_t sliceSize) {
  std::mt19937 random(3);
  binary out;
  for (int header : {0x67, 0x68, 0x65}) {
    for (int b : {0, 0, 0, 1}) out.push_back(static_cast<byte>(b));
    out.push_back(static_cast<byte>(header));
    const size_t size = header == 0x65 ? sliceSize : 8;
    for (size_t i = 1; i < size; ++i) out.push_back(static_cast<byte>(1 + random() % 255));
  }
  return out;
}

struct Link : ::testing::Test {
  FakeClock clock;
  std::shared_ptr<RtpPacketizationConfig> config =
      std::make_shared<RtpPacketizationConfig>(0x5EED, "brevanta-video", 98, 90000);
  MediaHandlerChain publisher;
  MediaHandlerChain subscriber;
  int keyframeRequests = 0;
  std::vector<unsigned int> bitrates;

  message_vector onWire;    // publisher → subscriber
  message_vector feedback;  // subscriber → publisher

  Link() {
    publisher.set(std::make_shared<H264RtpPacketizer>(NalSeparator::StartSequence, config));
    publisher.append(std::make_shared<RtcpSrReporter>(config, clock));
    publisher.append(std::make_shared<RtcpNackResponder>(2048));
    publisher.append(std::make_shared<PliHandler>([this] { ++keyframeRequests; }));
    publisher.append(std::make_shared<RembHandler>([this](unsigned int bps) { bitrates.push_back(bps); }));
    subscriber.set(std::make_shared<H264RtpDepacketizer>());
    subscriber.append(std::make_shared<RtcpReceivingSession>());
  }

  message_callback toSubscriber() {
    return [this](message_ptr m) { onWire.push_back(std::move(m)); };
  }
  message_callback toPublisher() {
    return [this](message_ptr m) { feedback.push_back(std::move(m)); };
  }

  void sendFrame(const binary& frame, uint32_t timestamp) {
    message_vector batch{make_message(frame.begin(), frame.end(), Message::Binary, std::make_shared<FrameInfo>(timestamp))};
    publisher.outgoing(batch, toSubscriber());
    onWire.insert(onWire.end(), batch.begin(), batch.end());
  }

  // Delivers what is on the wire, minus the packets with the given sequence numbers; returns frames.
  message_vector deliver(const std::vector<uint16_t>& lost = {}) {
    message_vector batch;
    for (auto& m : onWire) {
      auto view = parseRtp(*m);
      if (view && std::find(lost.begin(), lost.end(), view->sequenceNumber) != lost.end()) continue;
      batch.push_back(m);
    }
    onWire.clear();
    subscriber.incoming(batch, toPublisher());
    return batch;
  }

  void deliverFeedback() {
    message_vector batch;
    batch.swap(feedback);
    publisher.incoming(batch, toSubscriber());
  }
};

TEST_F(Link, LostPacketIsResentOnNackAndTheFrameCompletes) {
  const binary frame = keyFrame(6000);
  sendFrame(frame, 90000);
  // SR + SDES went out through `send`, ahead of the packets; the packets carry the frame.
  ASSERT_EQ(onWire.size(), 1u + 2 + 5);
  EXPECT_EQ(onWire[0]->type, Message::Control);
  const uint16_t first = parseRtp(*onWire[1])->sequenceNumber;
  const uint16_t lost = static_cast<uint16_t>(first + 3);  // a middle fragment of the slice
  std::vector<message_ptr> sent(onWire.begin() + 1, onWire.end());

  auto frames = deliver({lost});
  EXPECT_TRUE(frames.empty()) << "a frame with a hole came out";
  ASSERT_EQ(feedback.size(), 1u);  // the receiving session answered the SR
  EXPECT_TRUE(std::holds_alternative<RtcpReceiverReport>(parseRtcp(*feedback[0]).at(0)));

  feedback.push_back(makeRtcpMessage({RtcpNack{1, 0x5EED, nackEntries({lost})}}));
  deliverFeedback();
  ASSERT_EQ(onWire.size(), 1u);  // the retransmission alone, as it was first sent
  EXPECT_EQ(onWire[0], sent[3]);

  // With the retransmission in place the frame comes out whole.
  onWire.insert(onWire.begin(), sent.begin(), sent.begin() + 3);
  onWire.insert(onWire.end(), sent.begin() + 4, sent.end());
  std::sort(onWire.begin(), onWire.end(),
            [](const auto& a, const auto& b) { return parseRtp(*a)->sequenceNumber < parseRtp(*b)->sequenceNumber; });
  subscriber.set(std::make_shared<H264RtpDepacketizer>());
  frames = deliver();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(binary(*frames[0]), frame);
  EXPECT_EQ(frames[0]->frameInfo->timestamp, 90000u);
}

TEST_F(Link, KeyframeAndBitrateRequestsReachThePublisher) {
  EXPECT_FALSE(subscriber.requestKeyframe(toPublisher()));  // nothing received yet: no SSRC to name
  sendFrame(keyFrame(100), 0);
  deliver();
  feedback.clear();

  EXPECT_TRUE(subscriber.requestKeyframe(toPublisher()));
  EXPECT_TRUE(subscriber.requestBitrate(1'500'000, toPublisher()));
  ASSERT_EQ(feedback.size(), 2u);
  deliverFeedback();
  EXPECT_EQ(keyframeRequests, 1);
  EXPECT_EQ(bitrates, std::vector<unsigned int>{1'500'000});
  EXPECT_TRUE(onWire.empty());  // feedback is consumed, nothing is sent back
}

}  // namespace
}  // namespace brevanta::rtc
