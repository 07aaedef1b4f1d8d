// Media between two of our own peer connections through the packetizer, depacketizer and RTCP
// handler chains, the way the publisher and subscriber build them.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "rtc/h264_rtp_depacketizer.h"
#include "rtc/h264_rtp_packetizer.h"
#include "rtc/h265_rtp_depacketizer.h"
#include "rtc/h265_rtp_packetizer.h"
#include "rtc/peer_pair_test_support.h"
#include "rtc/pli_handler.h"
#include "rtc/remb_handler.h"
#include "rtc/rtcp_nack_responder.h"
#include "rtc/rtcp_receiving_session.h"
#include "rtc/rtcp_sr_reporter.h"

namespace brevanta::rtc {
namespace {

using namespace std::chrono_literals;
using State = PeerConnection::State;

// Notes the type of every RTCP packet that reaches it; placed last, it sees incoming traffic first.
class RtcpProbe final : public MediaHandler {
public:
  void incoming(message_vector& messages, const message_callback&) override {
    for (const auto& m : messages) {
      if (m->type == Message::Control && m->size() >= 2) seen_[static_cast<unsigned>((*m)[1]) & 0xff] = true;
    }
  }
  bool saw(unsigned type) const { return seen_[type]; }

private:
  std::atomic<bool> seen_[256] = {};
};

// An access unit of a few NAL units behind 4-byte start codes, one of them too big for one packet.
binary accessUnit(bool h265, int index, std::mt19937& random) {
  binary out;
  const std::vector<size_t> sizes{30, 3000 + static_cast<size_t>(index) * 7, 700};
  for (size_t n = 0; n < sizes.size(); ++n) {
    for (int b : {0, 0, 0, 1}) out.push_back(byte(b));
    if (h265) {
      out.push_back(byte((n == 1 ? 19 : 1) << 1));  // IDR_W_RADL or TRAIL_R
      out.push_back(byte{1});
    } else {
      out.push_back(byte(n == 1 ? 0x65 : 0x41));
    }
    // Random bytes, but never two zeros in a row: no start code may appear inside a unit. The first
    // unit is the picture's first slice (its header begins with a set bit), as a receiver expects.
    for (size_t i = 0; i < sizes[n]; ++i) out.push_back(byte((1 + random() % 255) | (i == 0 && n == 0 ? 0x80 : 0)));
  }
  return out;
}

struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<binary, uint32_t>> frames;
  std::vector<binary> packets;

  void add(std::function<void()> f) {
    // Woken under the lock: a waiter that returns may end the test and take this object with it.
    std::lock_guard lock(mutex);
    f();
    changed.notify_all();
  }
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, pred);
  }
};

class PeerMedia : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override { testing::requireNetns(); }
};

TEST_P(PeerMedia, FramesRtcpFeedbackAndOpusCrossIntact) {
  const bool h265 = GetParam();
  // Outlive the connections whose handlers write to them.
  Received got;
  int plis = 0;
  unsigned rembBitrate = 0;
  testing::PeerPair pair;

  // A publishes video and Opus.
  Description::Video video("video", Description::Direction::SendOnly);
  if (h265) {
    video.addH265Codec(98);
  } else {
    video.addH264Codec(98);
  }
  video.addSSRC(1111, "brevanta-video", "brevanta", "video0");
  auto videoA = pair.a->addTrack(video);
  auto videoConfig = std::make_shared<RtpPacketizationConfig>(1111, "brevanta-video", 98, 90000);
  if (h265) {
    videoA->setMediaHandler(std::make_shared<H265RtpPacketizer>(NalSeparator::StartSequence, videoConfig));
  } else {
    videoA->setMediaHandler(std::make_shared<H264RtpPacketizer>(NalSeparator::StartSequence, videoConfig));
  }
  videoA->chainMediaHandler(std::make_shared<RtcpSrReporter>(videoConfig));
  videoA->chainMediaHandler(std::make_shared<RtcpNackResponder>(2048));
  videoA->chainMediaHandler(std::make_shared<PliHandler>([&] { got.add([&] { ++plis; }); }));
  videoA->chainMediaHandler(
      std::make_shared<RembHandler>([&](unsigned bps) { got.add([&] { rembBitrate = bps; }); }));
  auto probeA = std::make_shared<RtcpProbe>();
  videoA->chainMediaHandler(probeA);

  Description::Audio audio("audio", Description::Direction::SendOnly);
  audio.addOpusCodec(111, "minptime=10;useinbandfec=1");
  audio.addSSRC(2222, "brevanta-audio", "brevanta", "audio0");
  auto audioA = pair.a->addTrack(audio);
  auto audioConfig = std::make_shared<RtpPacketizationConfig>(2222, "brevanta-audio", 111, 48000);
  audioA->setMediaHandler(std::make_shared<RtpPacketizer>(audioConfig));
  audioA->chainMediaHandler(std::make_shared<RtcpSrReporter>(audioConfig));

  // B subscribes: its chains are built in onTrack, before any media can flow.
  auto probeB = std::make_shared<RtcpProbe>();
  std::shared_ptr<Track> videoB, audioB;
  pair.b->onTrack([&](std::shared_ptr<Track> track) {
    if (track->description().type() == "video") {
      if (h265) {
        track->setMediaHandler(std::make_shared<H265RtpDepacketizer>());
      } else {
        track->setMediaHandler(std::make_shared<H264RtpDepacketizer>());
      }
      track->chainMediaHandler(std::make_shared<RtcpReceivingSession>());
      track->chainMediaHandler(probeB);
      track->onFrame([&](binary data, FrameInfo info) { got.add([&] { got.frames.emplace_back(data, info.timestamp); }); });
      videoB = track;
    } else {
      track->setMediaHandler(std::make_shared<RtcpReceivingSession>());
      track->onMessage([&](binary data) { got.add([&] { got.packets.push_back(data); }); });
      audioB = track;
    }
  });
  pair.a->setLocalDescription();
  ASSERT_TRUE(pair.eventsA.waitForState(State::Connected));
  ASSERT_TRUE(pair.eventsB.waitForState(State::Connected));
  ASSERT_TRUE(videoB && audioB);
  const std::string codec = videoB->description().rtpMap(98)->format;
  EXPECT_EQ(codec, h265 ? "H265" : "H264");

  std::mt19937 random(7);
  std::vector<binary> sent;
  for (int i = 0; i < 12; ++i) {
    sent.push_back(accessUnit(h265, i, random));
    ASSERT_TRUE(videoA->sendFrame(sent.back(), FrameInfo(90000 + 3000 * i)));
    const binary opus{byte{0xfc}, byte(i), byte{0x42}, byte{0x17}};
    ASSERT_TRUE(audioA->sendFrame(opus, FrameInfo(48000 + 960 * i)));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(got.waitFor([&] { return got.frames.size() == sent.size() && got.packets.size() == 12; }))
      << got.frames.size() << " frames, " << got.packets.size() << " audio packets";
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got.frames[i].first, sent[i]) << "frame " << i << " changed on its way";
    EXPECT_EQ(got.frames[i].second, 90000u + 3000u * i);
  }
  const binary& lastOpus = got.packets.back();
  ASSERT_EQ(lastOpus.size(), 12u + 4u);
  EXPECT_EQ(lastOpus[13], byte{11});

  // Feedback from B's receiving session reaches A's handlers; sender reports reach B and are answered.
  ASSERT_TRUE(videoB->requestKeyframe());
  ASSERT_TRUE(videoB->requestBitrate(500000));
  ASSERT_TRUE(got.waitFor([&] { return plis > 0 && rembBitrate != 0; }, 5s)) << "PLI or REMB lost";
  {
    std::lock_guard lock(got.mutex);
    EXPECT_EQ(plis, 1);
    EXPECT_EQ(rembBitrate, 500000u);
  }
  // Sender reports go out at most once a second: keep sending until one was answered.
  for (int i = 0; i < 40 && !probeA->saw(201); ++i) {
    videoA->sendFrame(sent[0], FrameInfo(200000 + 3000 * i));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(probeB->saw(200)) << "no sender report at B";
  EXPECT_TRUE(probeA->saw(201)) << "no receiver report back at A";
}

INSTANTIATE_TEST_SUITE_P(Codecs, PeerMedia, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "H265" : "H264"; });

}  // namespace
}  // namespace brevanta::rtc
