/*
 * Runs real encoded packets through the receiver and checks the blocks that come out and the
 * counters. The sequence numbers are chosen by each test independently of the payloads, so losses,
 * repeats and wraps are made simply by skipping or repeating numbers. Where a clock is passed in,
 * it is not advanced, so no log window ends and clears the counters before they are checked.
 */
#include "link/opus_receiver.h"
#include "link/bv_opus_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace brevanta {
namespace {

// Twenty real packets of a tone, so decoded and concealed blocks are real libopus output.
std::vector<std::vector<uint8_t>> tonePackets(int count) {
  auto encoder = BVOpusEncoder::initWithChannels(2, 64000);
  std::vector<std::vector<uint8_t>> packets;
  std::vector<float> block(960 * 2);
  for (int p = 0; p < count; ++p) {
    for (int i = 0; i < 960; ++i) {
      // The phase runs on from packet to packet, so the tone has no jump at a block border.
      block[2 * i] = block[2 * i + 1] = 0.4f * std::sin(2 * M_PI * 440 * (p * 960 + i) / 48000.0);
    }
    packets.push_back(*encoder->encode(block.data()));
  }
  return packets;
}

struct Block {
  int32_t frames;
  bool concealed;
};

TEST(OpusReceiverTest, GapTable) {
  const auto packets = tonePackets(4);
  struct Case {
    const char* what;
    std::vector<uint16_t> sequences;
    int blocks;  // calls of the output
    uint32_t concealed, late;
  } cases[] = {
      {"first packet: no gap test", {500}, 1, 0, 0},
      {"in order", {10, 11, 12}, 3, 0, 0},
      {"one lost", {10, 12}, 3, 1, 0},
      {"five lost: all concealed", {10, 16}, 7, 5, 0},
      {"six lost: none concealed", {10, 17}, 2, 0, 0},
      {"repeated", {10, 10}, 1, 0, 1},
      {"late", {10, 9}, 1, 0, 1},
      {"wrap", {65535, 0}, 2, 0, 0},
      {"wrap with one lost", {65534, 0}, 3, 1, 0},
      {"late across the wrap", {1, 65535}, 1, 0, 1},
      {"a late packet leaves the last sequence", {10, 9, 11}, 2, 0, 1},
  };
  // A new receiver for each case keeps the sequence state of one from reaching the next. Blocks
  // are decoded plus concealed: 10 then 16 gives 2 + 5 = 7, while 10 then 17 exceeds the limit and
  // gives 2.
  for (const auto& c : cases) {
    FakeClock clock;
    OpusReceiver receiver(BVOpusDecoder::initWithChannels(2), "host sound", clock);
    int blocks = 0;
    int64_t frames = 0;
    for (size_t i = 0; i < c.sequences.size(); ++i) {
      // Payloads are reused in turn; only the sequence number decides what counts as lost or late.
      const auto& p = packets[i % packets.size()];
      receiver.receive(p.data(), p.size(), c.sequences[i], [&](const float* samples, int32_t n) {
        ASSERT_NE(samples, nullptr);
        ++blocks;
        frames += n;
      });
    }
    EXPECT_EQ(blocks, c.blocks) << c.what;
    // Concealed blocks are as long as decoded ones, 960 frames.
    EXPECT_EQ(frames, int64_t{960} * c.blocks) << c.what;
    EXPECT_EQ(receiver.counters().concealed, c.concealed) << c.what;
    EXPECT_EQ(receiver.counters().late, c.late) << c.what;
    // Late packets count here too, as they are counted before the order check.
    EXPECT_EQ(receiver.counters().packets, c.sequences.size()) << c.what;
  }
}

TEST(OpusReceiverTest, RefusesPacketsTheDecoderCannotTakeAndConcealsThemLater) {
  const auto packets = tonePackets(2);
  FakeClock clock;
  OpusReceiver receiver(BVOpusDecoder::initWithChannels(2), "host sound", clock);
  std::vector<int32_t> blocks;
  auto out = [&](const float*, int32_t n) { blocks.push_back(n); };
  receiver.receive(packets[0].data(), packets[0].size(), 1, out);
  // One byte over the limit. None of the three refused calls moves the last sequence, so it is
  // still 1 when packet 3 arrives and the gap is 1.
  std::vector<uint8_t> huge(BVOpusDecoder::kMaxPacketBytes + 1, 0x55);
  receiver.receive(huge.data(), huge.size(), 2, out);
  receiver.receive(nullptr, 10, 2, out);
  receiver.receive(packets[1].data(), 0, 2, out);
  EXPECT_EQ(blocks.size(), 1u);
  receiver.receive(packets[1].data(), packets[1].size(), 3, out);
  EXPECT_EQ(blocks.size(), 3u) << "the refused packet is concealed, then the next decoded";
  EXPECT_EQ(receiver.counters().concealed, 1u);
}

TEST(OpusReceiverTest, ConcealmentContinuesTheTone) {
  const auto packets = tonePackets(12);
  FakeClock clock;
  OpusReceiver receiver(BVOpusDecoder::initWithChannels(2), "host sound", clock);
  std::vector<float> left;
  auto out = [&](const float* s, int32_t n) {
    for (int32_t i = 0; i < n; ++i) left.push_back(s[2 * i]);
  };
  for (uint16_t i = 0; i < 12; ++i) {
    if (i == 8) continue;  // lost
    receiver.receive(packets[i].data(), packets[i].size(), i, out);
  }
  // Eleven decoded blocks and one concealed: the loss does not shorten the sound.
  ASSERT_EQ(left.size(), 12u * 960);
  double energy = 0;
  // Block 8 sits where the lost packet would have been. A tone of amplitude 0.4 has a mean square
  // of 0.08, so the limit of 0.01 leaves room for concealment to fade.
  for (size_t i = 8 * 960; i < 9 * 960; ++i) energy += left[i] * left[i];
  EXPECT_GT(energy / 960, 0.01) << "the concealed block is not silence";
}

TEST(OpusReceiverTest, WithoutDecoderIgnoresPackets) {
  const auto packets = tonePackets(1);
  OpusReceiver receiver(nullptr, "host sound");
  int calls = 0;
  receiver.receive(packets[0].data(), packets[0].size(), 1, [&](const float*, int32_t) { ++calls; });
  // Without a decoder the packet is dropped before it is counted.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(receiver.counters().packets, 0u);
}

}  // namespace
}  // namespace brevanta
