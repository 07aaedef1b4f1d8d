#include "link/bv_opus_decoder.h"
#include "link/bv_opus_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace brevanta {
namespace {

// Seeded speech-like stereo signal: band-limited noise under a syllable envelope, with pauses.
std::vector<float> speechLike(int frames, uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.f, 1.f);
  std::vector<float> out(static_cast<size_t>(frames) * 2);
  float low = 0, band = 0;
  for (int i = 0; i < frames; ++i) {
    // Two one-pole filters make a rough 200 Hz .. 3 kHz band.
    const float x = noise(rng);
    low += 0.33f * (x - low);
    band += 0.03f * (low - band);
    const float voiced = low - band;
    const double t = i / 48000.0;
    const double syllable = std::max(0.0, std::sin(2 * M_PI * 4.0 * t));  // 4 syllables a second
    const double phrase = std::fmod(t, 1.0) < 0.75 ? 1.0 : 0.0;           // a pause each second
    const float s = static_cast<float>(0.5 * voiced * syllable * phrase);
    out[2 * i] = s;
    out[2 * i + 1] = 0.8f * s;
  }
  return out;
}

double power(const float* s, size_t n) {
  double p = 0;
  for (size_t i = 0; i < n; ++i) p += static_cast<double>(s[i]) * s[i];
  return p / static_cast<double>(n);
}

TEST(BVOpusEncoderTest, SettersBoundTheirValues) {
  auto encoder = BVOpusEncoder::initWithChannels(2, 32000);
  ASSERT_TRUE(encoder);
  EXPECT_EQ(encoder->bitrate(), 32000);
  for (auto [given, applied] : {std::pair{1000, 6000}, std::pair{600000, 510000}, std::pair{64000, 64000}}) {
    encoder->setBitrate(given);
    EXPECT_EQ(encoder->bitrate(), applied) << given;
  }
  EXPECT_EQ(encoder->packetLossPercent(), 5);
  for (auto [given, applied] : {std::pair{-5, 0}, std::pair{150, 100}, std::pair{20, 20}}) {
    encoder->setFEC(true, given);
    EXPECT_EQ(encoder->packetLossPercent(), applied) << given;
  }
  EXPECT_FALSE(BVOpusEncoder::initWithChannels(3, 32000));
  EXPECT_FALSE(BVOpusDecoder::initWithChannels(3));
  EXPECT_FALSE(encoder->encode(nullptr));
}

// One second of speech-like sound through encoder and decoder, with one packet lost and concealed.
TEST(BVOpusTest, RoundTripAndConcealment) {
  constexpr int kFrames = BVOpusEncoder::kFrames;
  constexpr int kPackets = 50;
  const auto input = speechLike(kFrames * kPackets);
  auto encoder = BVOpusEncoder::initWithChannels(2, 64000);
  auto decoder = BVOpusDecoder::initWithChannels(2);
  ASSERT_TRUE(encoder && decoder);
  std::vector<float> output;
  std::vector<float> buffer(static_cast<size_t>(BVOpusDecoder::kMaxFrames) * 2);
  constexpr int kLost = 30;
  double concealedPower = -1;
  for (int p = 0; p < kPackets; ++p) {
    const auto packet = encoder->encode(input.data() + static_cast<size_t>(p) * kFrames * 2);
    ASSERT_TRUE(packet) << p;
    EXPECT_LE(packet->size(), static_cast<size_t>(BVOpusEncoder::kMaxPacketBytes));
    int32_t n;
    if (p == kLost) {
      n = decoder->conceal(buffer.data(), kFrames);
      concealedPower = power(buffer.data(), static_cast<size_t>(n) * 2);
    } else {
      n = decoder->decode(packet->data(), packet->size(), buffer.data(), BVOpusDecoder::kMaxFrames);
    }
    ASSERT_EQ(n, kFrames) << p;
    output.insert(output.end(), buffer.begin(), buffer.begin() + static_cast<size_t>(n) * 2);
  }
  // Opus delays by its look-ahead; find it, then compare the waveforms away from the lost packet.
  auto errorPower = [&](int delay, int fromFrame, int toFrame) {
    double e = 0;
    for (int i = fromFrame * 2; i < toFrame * 2; ++i) {
      const double d = output[static_cast<size_t>(i + 2 * delay)] - input[static_cast<size_t>(i)];
      e += d * d;
    }
    return e / ((toFrame - fromFrame) * 2);
  };
  int bestDelay = 0;
  for (int d = 0; d < 960; ++d) {
    if (errorPower(d, 2 * kFrames, 12 * kFrames) < errorPower(bestDelay, 2 * kFrames, 12 * kFrames)) bestDelay = d;
  }
  // Opus keeps the loudness and its course over time (syllables, pauses), not the noise's waveform: compare
  // the 10 ms energy envelopes of input and output, away from the lost packet.
  const int from = 2 * kFrames, to = (kLost - 1) * kFrames, block = 480;
  std::vector<double> in, out;
  for (int b = from; b + block <= to; b += block) {
    in.push_back(power(input.data() + 2 * b, 2 * block));
    out.push_back(power(output.data() + 2 * (b + bestDelay), 2 * block));
  }
  const double n = static_cast<double>(in.size());
  double mi = 0, mo = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    mi += in[i] / n;
    mo += out[i] / n;
  }
  double cov = 0, vi = 0, vo = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    cov += (in[i] - mi) * (out[i] - mo);
    vi += (in[i] - mi) * (in[i] - mi);
    vo += (out[i] - mo) * (out[i] - mo);
  }
  const double correlation = cov / std::sqrt(vi * vo);
  const double levelDb = 10 * std::log10(mo / mi);
  std::printf("Opus 64 kbit/s: delay %d samples, envelope correlation %.3f, level %+.2f dB\n", bestDelay, correlation,
              levelDb);
  EXPECT_NEAR(bestDelay, 312, 8);  // libopus's look-ahead at 48 kHz
  EXPECT_GT(correlation, 0.95);
  EXPECT_NEAR(levelDb, 0.0, 3.0);
  // The concealed 20 ms carries sound of the same order as the talk around it, neither silence nor a burst.
  const double around = power(output.data() + static_cast<size_t>(kLost - 3) * kFrames * 2, 3 * kFrames * 2);
  EXPECT_GT(concealedPower, around * 0.01);
  EXPECT_LT(concealedPower, around * 10);
}

TEST(BVOpusDecoderTest, RefusesBadCountsAndOversizedPackets) {
  auto encoder = BVOpusEncoder::initWithChannels(2, 32000);
  auto decoder = BVOpusDecoder::initWithChannels(2);
  const auto input = speechLike(BVOpusEncoder::kFrames);
  const auto packet = encoder->encode(input.data());
  ASSERT_TRUE(packet);
  std::vector<float> buffer(static_cast<size_t>(BVOpusDecoder::kMaxFrames) * 2);
  // A 64-bit size that would wrap to the packet's own length in 32 bits must not be taken for it.
  const uint64_t wrapping = (1ULL << 32) + packet->size();
  EXPECT_LT(decoder->decode(packet->data(), wrapping, buffer.data(), BVOpusDecoder::kMaxFrames), 0);
  EXPECT_LT(decoder->decode(packet->data(), BVOpusDecoder::kMaxPacketBytes + 1, buffer.data(), 960), 0);
  EXPECT_LT(decoder->decode(packet->data(), 0, buffer.data(), 960), 0);
  EXPECT_LT(decoder->decode(packet->data(), packet->size(), buffer.data(), -960), 0);
  EXPECT_LT(decoder->decode(packet->data(), packet->size(), nullptr, 960), 0);
  EXPECT_LT(decoder->conceal(buffer.data(), -960), 0);
  EXPECT_LT(decoder->conceal(buffer.data(), BVOpusDecoder::kMaxFrames + 1), 0);
  // None of that disturbed the decoder.
  EXPECT_EQ(decoder->decode(packet->data(), packet->size(), buffer.data(), BVOpusDecoder::kMaxFrames), 960);
  EXPECT_EQ(decoder->conceal(buffer.data(), 960), 960);
}

}  // namespace
}  // namespace brevanta
