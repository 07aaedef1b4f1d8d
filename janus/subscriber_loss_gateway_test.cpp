// The subscriber under real random loss: nftables drops a share of the gateway's UDP datagrams towards
// the subscriber's sockets (media, retransmissions, RTCP and consent checks alike, each on its own
// draw), inside the test namespace. What the reorder adds to each frame's way stays bounded, pictures
// keep flowing, and after the loss ends a key frame brings the picture back.
//
// The added delay of a frame is measured from the arrival of its first packet (seen on the way in, as
// the packet still carries its plain RTP header) to its delivery by the subscriber.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "janus/gateway_test_support.h"
#include "janus/log.h"
#include "janus/publisher.h"
#include "janus/subscriber.h"
#include "rtc/byte_io.h"
#include "rtc/incoming_packet_filter.h"
#include "rtc/nal_unit.h"
#include "tests/fixtures/janus_gateway.h"
#include "tests/fixtures/udp_loss.h"
#include "tests/fixtures/udp_sockets.h"

namespace brevanta::janus {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::waitUntil;

// When the first packet of each RTP timestamp arrived. The gateway learns a round trip only from the
// sender reports it gets answered; inside one namespace that is ~0 ms, and then it keeps nothing to
// send again. Each sender report is held 3 ms, as a real path's round trip would. Until the first one has
// been answered the gateway keeps nothing either: the loss waits for it.
class Arrivals {
public:
  Arrivals() {
    rtc::setIncomingPacketFilterForTesting([this](const rtc::Message& packet) {
      if (packet.type == rtc::Message::Control) {
        if (packet.size() >= 2 && rtc::u8(packet.data() + 1) == 200) {
          std::this_thread::sleep_for(3ms);
          ++senderReports_;
        }
        return false;
      }
      if (packet.size() >= 12) {
        const uint32_t timestamp = rtc::be32(packet.data() + 4);
        std::lock_guard lock(mutex_);
        firstPacket_.try_emplace(timestamp, Clock::now());
      }
      return false;
    });
  }
  ~Arrivals() { rtc::setIncomingPacketFilterForTesting(nullptr); }
  int senderReports() const { return senderReports_.load(); }
  std::optional<Clock::time_point> firstPacket(uint32_t timestamp) {
    std::lock_guard lock(mutex_);
    auto it = firstPacket_.find(timestamp);
    if (it == firstPacket_.end()) return std::nullopt;
    return it->second;
  }

private:
  std::mutex mutex_;
  std::map<uint32_t, Clock::time_point> firstPacket_;
  std::atomic<int> senderReports_{0};
};

// Random bytes without two zeros in a row, behind a start code and a NAL header.
void appendUnit(std::vector<uint8_t>& out, uint8_t header, uint8_t first, size_t size, std::mt19937& random) {
  out.insert(out.end(), {0, 0, 0, 1, header, first});
  for (size_t i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(1 + random() % 255));
}

// About 1.5 Mbit/s of H.264-shaped frames at 30 a second: a key frame of ~25 KB every 2 s and on every
// key-frame request, delta frames of 2-6 KB between.
class Sender {
public:
  explicit Sender(std::shared_ptr<Publisher> publisher) : publisher_(std::move(publisher)) {
    publisher_->onKeyframeRequest = [this] { keyWanted_ = true; };
    thread_ = std::thread([this] { loop(); });
  }
  ~Sender() {
    running_ = false;
    thread_.join();
    publisher_->onKeyframeRequest = nullptr;
  }

private:
  void loop() {
    std::mt19937 random(11);
    const auto start = Clock::now();
    for (int n = 0; running_; ++n) {
      std::this_thread::sleep_until(start + n * 33333us);
      std::vector<uint8_t> frame;
      if (n % 60 == 0 || keyWanted_.exchange(false)) {
        appendUnit(frame, 0x67, 0x42, 8, random);
        appendUnit(frame, 0x68, 0xCE, 3, random);
        appendUnit(frame, 0x65, 0x88, 22'000 + random() % 6000, random);
      } else {
        appendUnit(frame, 0x41, 0x9A, 2000 + random() % 4000, random);
      }
      publisher_->sendVideo(frame.data(), frame.size(), 90000u + static_cast<uint32_t>(n) * 3000u);
    }
  }

  std::shared_ptr<Publisher> publisher_;
  std::atomic<bool> running_{true};
  std::atomic<bool> keyWanted_{false};
  std::thread thread_;
};

struct Delivered {
  Clock::time_point at;
  Clock::duration added;
  bool key = false;
  uint32_t timestamp = 0;
};

// What the reorder's statistics line says it asked for again, summed over the lines logged.
class ReorderLines {
public:
  ReorderLines() {
    setLog([this](const std::string& line) {
      unsigned received = 0, outOfOrder = 0, askedAgain = 0, givenUp = 0, late = 0;
      double seconds = 0;
      if (std::sscanf(line.c_str(), "video packets: %u in %lfs, %u out of order, %u asked again, %u given up, %u late",
                      &received, &seconds, &outOfOrder, &askedAgain, &givenUp, &late) == 6) {
        std::lock_guard lock(mutex_);
        askedAgain_ += askedAgain;
        givenUp_ += givenUp;
        lines_.push_back(line);
      }
    });
  }
  ~ReorderLines() { setLog(nullptr); }
  uint64_t askedAgain() {
    std::lock_guard lock(mutex_);
    return askedAgain_;
  }
  uint64_t givenUp() {
    std::lock_guard lock(mutex_);
    return givenUp_;
  }
  size_t lines() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

private:
  std::mutex mutex_;
  uint64_t askedAgain_ = 0;
  uint64_t givenUp_ = 0;
  std::vector<std::string> lines_;
};

std::set<uint16_t> ownPorts() {
  std::set<uint16_t> ports;
  for (const auto& socket : brevanta::testing::udpSockets()) {
    if (socket.ours) ports.insert(socket.port);
  }
  return ports;
}

// A key frame as the decoder takes it: an access unit holding an IDR slice. The reorder may pass one on
// without the parameter sets that came before it, when those were lost: the decoder keeps the last ones.
bool holdsIdrSlice(const std::byte* data, size_t size) {
  const auto units = rtc::splitNalUnits({data, size});
  return std::any_of(units.begin(), units.end(),
                     [](const auto& unit) { return !unit.empty() && (static_cast<uint8_t>(unit[0]) & 0x1F) == 5; });
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct LossCase {
  int percent;
  bool recovery;  // the loss then ends: a key frame must bring the picture back
  double longestFreezeMs = 0;  // without recovery: the longest gap between pictures under the loss
};

class SubscriberLossGateway : public ::testing::TestWithParam<LossCase> {};

TEST_P(SubscriberLossGateway, AddedDelayStaysBoundedAndPicturesKeepFlowing) {
  const LossCase loss = GetParam();
  ReorderLines reorderLines;
  brevanta::testing::JanusGateway gateway;
  std::string error;
  ASSERT_TRUE(gateway.start(&error)) << error;
  Config config;
  config.ws = gateway.wsUrl();
  config.room = "5678";
  auto publisherSession = testing::openSession(config, &error);
  auto subscriberSession = testing::openSession(config, &error);
  ASSERT_TRUE(publisherSession && subscriberSession) << error;

  auto publisher = testing::publishVideo(publisherSession, "loss", &error);
  ASSERT_TRUE(publisher) << error << "\n" << gateway.log();
  Arrivals arrivals;
  Sender sender(publisher);

  const std::set<uint16_t> publisherPorts = ownPorts();
  std::mutex mutex;
  std::vector<Delivered> delivered;
  auto subscriber = Subscriber::create(subscriberSession);
  subscriber->onVideoFrame = [&](const std::byte* data, size_t size, uint32_t timestamp, VideoCodec) {
    const auto now = Clock::now();
    const auto first = arrivals.firstPacket(timestamp);
    const bool key = holdsIdrSlice(data, size);
    std::lock_guard lock(mutex);
    delivered.push_back({now, first ? now - *first : Clock::duration::zero(), key, timestamp});
  };
  ASSERT_EQ(testing::subscribe(*subscriber, publisher->id()), "");
  ASSERT_TRUE(waitUntil([&] { std::lock_guard lock(mutex); return delivered.size() >= 30; }, 10s))
      << "no frames before the loss";
  // Answered at once by the subscriber's receiver report, the second one leaves the gateway a round trip.
  ASSERT_TRUE(waitUntil([&] { return arrivals.senderReports() >= 2; }, 10s)) << "no sender reports";

  std::set<uint16_t> subscriberPorts;
  for (uint16_t port : ownPorts()) {
    if (!publisherPorts.contains(port)) subscriberPorts.insert(port);
  }
  ASSERT_FALSE(subscriberPorts.empty());
  // The reorder counts what it asked for again in 5 s windows: NACKs per drop are taken over the first
  // whole window under loss.
  const size_t linesBefore = reorderLines.lines();
  std::optional<brevanta::testing::UdpLoss> nft(std::in_place, subscriberPorts);
  ASSERT_TRUE(nft->set(loss.percent, &error)) << error;
  const auto lossStart = Clock::now();
  ASSERT_TRUE(waitUntil([&] { return reorderLines.lines() >= linesBefore + 1; }, 6s)) << "no statistics line";
  const uint64_t askedBefore = reorderLines.askedAgain();
  const uint64_t droppedBefore = nft->dropped();
  ASSERT_TRUE(waitUntil([&] { return reorderLines.lines() >= linesBefore + 2; }, 6s)) << "no statistics line";
  const uint64_t dropped = nft->dropped() - droppedBefore;
  const uint64_t droppedInAll = nft->dropped();
  nft.reset();
  const auto lossEnd = Clock::now();
  std::this_thread::sleep_for(loss.recovery ? 1500ms : 200ms);
  subscriber->stop();
  const uint64_t asked = reorderLines.askedAgain() - askedBefore;

  std::lock_guard lock(mutex);
  std::vector<double> added;
  double longestFreeze = 0;
  std::optional<Clock::time_point> previous;
  double worstAfterRecovery = 0;
  size_t framesAfterRecovery = 0;
  // The picture is whole again from the first key frame after the last frame that did not come out
  // (a frame that comes out is the one 3000 ticks after the one before).
  bool whole = false;
  Clock::time_point recovered{};
  for (size_t i = 1; i < delivered.size(); ++i) {
    if (delivered[i].timestamp - delivered[i - 1].timestamp != 3000) whole = false;
    if (delivered[i].key && !whole) {
      whole = true;
      recovered = delivered[i].at;
    }
  }
  for (const auto& frame : delivered) {
    if (frame.at >= lossStart && frame.at <= lossEnd) {
      added.push_back(millis(frame.added));
      if (previous) longestFreeze = std::max(longestFreeze, millis(frame.at - *previous));
    }
    if (frame.at > lossEnd + 1s) {
      worstAfterRecovery = std::max(worstAfterRecovery, millis(frame.added));
      ++framesAfterRecovery;
    }
    previous = frame.at;
  }
  ASSERT_FALSE(added.empty());
  std::sort(added.begin(), added.end());
  const double p99 = added[added.size() * 99 / 100];
  std::cout << loss.percent << " % loss for " << millis(lossEnd - lossStart) / 1000 << " s: " << added.size()
            << " frames, added delay median " << added[added.size() / 2] << " ms, p99 " << p99 << " ms, max "
            << added.back() << " ms; longest freeze " << longestFreeze << " ms; " << droppedInAll << " datagrams dropped, "
            << dropped << " in the counted window with " << asked << " numbers asked again (" << (dropped ? double(asked) / dropped : 0) << " per drop), "
            << reorderLines.givenUp() << " given up" << std::endl;
  EXPECT_GT(dropped, 0u);
  if (!loss.recovery) {
    EXPECT_LE(p99, 400.0) << "the reorder's added delay at the 99th percentile";
    EXPECT_LE(longestFreeze, loss.longestFreezeMs);
    // Each number is named in at most ten NACKs; most are repaired by the first.
    EXPECT_LE(asked, dropped * 10);
  } else {
    ASSERT_TRUE(whole) << "no key frame after the last frame lost";
    std::cout << "whole again by key frame " << millis(recovered - lossEnd) << " ms after the loss ended; worst added "
              << "delay from 1 s after: " << worstAfterRecovery << " ms over " << framesAfterRecovery << " frames" << std::endl;
    EXPECT_LT(recovered - lossEnd, 1s);
    EXPECT_GE(framesAfterRecovery, 10u);
    EXPECT_LT(worstAfterRecovery, 100.0);
  }
}

// At 5 % every drop is repaired by a NACK (none given up in 8 runs); the longest freezes measured were 171 to
// 244 ms, and a give-up alone would freeze the picture for its 301 ms plus the answer to the key request. At
// 10 % a number may be given up: no frame after it goes on before a key picture, so a freeze lasts until the
// key picture asked for at the give-up is whole.
INSTANTIATE_TEST_SUITE_P(Loss, SubscriberLossGateway,
                         ::testing::Values(LossCase{5, false, 300.0}, LossCase{10, false, 600.0}, LossCase{20, true}),
                         [](const auto& info) { return std::to_string(info.param.percent) + "Percent"; });

}  // namespace
}  // namespace brevanta::janus
