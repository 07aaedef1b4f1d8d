/*
 * Submits blocks of various lengths to the sender and checks the packets it cuts from them, their
 * timestamps and what stays pending. The fixture's callback records size and timestamp of each
 * packet; it runs inside submit, so results can be checked right after the call. The report test
 * differs: its line passes through a queue and must be flushed before it is looked at.
 */
#include "link/opus_sender.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link/link_log.h"
#include "platform/system_log.h"

namespace brevanta {
namespace {

struct Sent {
  size_t size;
  uint32_t timestamp;
};

std::vector<float> tone(int frames, int offset = 0) {
  std::vector<float> s(static_cast<size_t>(frames) * 2);
  for (int i = 0; i < frames; ++i) s[2 * i] = s[2 * i + 1] = 0.5f * std::sin(2 * M_PI * 440 * (offset + i) / 48000.0);
  return s;
}

class OpusSenderTest : public ::testing::Test {
protected:
  // Declared before the sender, which keeps a reference to it and so must be destroyed first.
  FakeClock clock;
  OpusSender sender{BVOpusEncoder::initWithChannels(2, 32000), "guest microphone", clock};
  std::vector<Sent> sent;
  OpusSender::Send send = [this](const uint8_t*, size_t size, uint32_t ts) { sent.push_back({size, ts}); };
};

TEST_F(OpusSenderTest, CutsTwentyMillisecondPacketsAcrossBlocks) {
  ASSERT_TRUE(sender.hasEncoder());
  auto block = tone(480);
  sender.submit(block.data(), 480, false, send);
  EXPECT_TRUE(sent.empty());
  sender.submit(block.data(), 480, false, send);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].timestamp, 0u);
  auto longBlock = tone(2000);
  sender.submit(longBlock.data(), 2000, false, send);
  // The 2,000 frames give two packets of 960 and leave 80 pending. Timestamps count frames, so
  // they go up by 960 a packet.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].timestamp, 960u);
  EXPECT_EQ(sent[2].timestamp, 1920u);
  EXPECT_EQ(sender.pendingFrames(), 80u);
}

TEST_F(OpusSenderTest, MutedSendsSilenceAtTheSameRate) {
  // A null pointer is accepted only because the block is muted. 50 * 480 / 960 gives 25 packets,
  // the last starting at 24 * 960.
  for (int i = 0; i < 50; ++i) sender.submit(nullptr, 480, true, send);
  ASSERT_EQ(sent.size(), 25u);
  EXPECT_EQ(sent.back().timestamp, 24u * 960);
  // Encoded silence is far smaller than a tone at the same bitrate.
  std::vector<Sent> loud;
  auto block = tone(960);
  OpusSender other{BVOpusEncoder::initWithChannels(2, 32000), "t", clock};
  for (int i = 0; i < 25; ++i)
    other.submit(block.data(), 960, false, [&](const uint8_t*, size_t s, uint32_t ts) { loud.push_back({s, ts}); });
  EXPECT_LT(sent.back().size * 4, loud.back().size);
}

TEST_F(OpusSenderTest, RefusesImpossibleBlocks) {
  auto block = tone(960);
  // Covers both ends of the allowed range, just outside it. A refused block must leave no samples
  // pending and the timestamp unmoved.
  for (int32_t frames : {0, -1, -960, OpusSender::kMaxBlockFrames + 1}) {
    sender.submit(block.data(), frames, false, send);
  }
  sender.submit(nullptr, 960, false, send);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(sender.pendingFrames(), 0u);
  EXPECT_EQ(sender.timestamp(), 0u);
}

TEST_F(OpusSenderTest, SteadyBlocksDoNotGrowThePendingSamples) {
  auto block = tone(512);
  sender.submit(block.data(), 512, false, send);
  const size_t capacity = sender.pendingCapacityFrames();
  for (int i = 0; i < 500; ++i) sender.submit(block.data(), 512, false, send);
  // Fewer than 960 frames are left over after a call, so a block of 512 needs room for at most
  // 1,471, within the 3,008 reserved at construction.
  EXPECT_EQ(sender.pendingCapacityFrames(), capacity);
  // The division rounds down: 256,512 frames make 267 whole packets, and the remainder stays
  // pending.
  EXPECT_EQ(sent.size(), 501u * 512 / 960);
}

// The five-second report runs on the real-time audio thread: it is handed to the link log's queue, which
// writes it to the system log.
TEST_F(OpusSenderTest, TheFiveSecondReportIsWrittenOffTheAudioThread) {
  // The tap runs on the thread that writes the log, so the lines need a lock.
  std::mutex m;
  std::vector<std::pair<std::string, std::thread::id>> lines;
  setSystemLogTap([&](std::string_view line) {
    if (line.find("guest microphone out") == std::string_view::npos) return;
    std::lock_guard<std::mutex> l(m);
    lines.emplace_back(std::string(line), std::this_thread::get_id());
  });
  const std::vector<float> block(2 * 960, 0.25f);
  sender.submit(block.data(), 960, false, send);  // opens the window
  clock.advanceSeconds(2.0);
  for (int i = 0; i < 49; ++i) sender.submit(block.data(), 960, false, send);
  clock.advanceSeconds(3.0);
  // The 51st packet arrives 5 s after the first. The window is checked after the packet is
  // counted, so the report includes it.
  sender.submit(block.data(), 960, false, send);
  // Waits for the queued line to reach the tap before the tap is removed.
  FlushLinkLog();
  setSystemLogTap(nullptr);
  std::lock_guard<std::mutex> l(m);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, "BrevantaLink: guest microphone out: 51 packets in 5s, loudest 0.250");
  // Shows that the line was not written on the thread that called submit.
  EXPECT_NE(lines[0].second, std::this_thread::get_id());
}

TEST(OpusSenderWithoutEncoderTest, SendsNothing) {
  OpusSender sender{nullptr, "guest microphone"};
  int packets = 0;
  auto block = tone(960);
  sender.submit(block.data(), 960, false, [&](const uint8_t*, size_t, uint32_t) { ++packets; });
  EXPECT_EQ(packets, 0);
  EXPECT_FALSE(sender.hasEncoder());
}

}  // namespace
}  // namespace brevanta
