/*
 * Holds RealFft to its scaling and layout: forward() is compared with a directly summed transform,
 * a round trip must give the signal times its length, and instances made on several threads must
 * agree. The signals come from seeded generators, so each run sees the same input.
 */
#include "platform/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

namespace brevanta {
namespace {

std::vector<float> randomSignal(int64_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> x(static_cast<size_t>(n));
  for (float& s : x) s = d(rng);
  return x;
}

TEST(RealFft, ForwardIsTheUnscaledDftAndLeavesItsInput) {
  // Lengths 2, 16 and 512; 2 is the shortest that RealFft accepts.
  for (unsigned log2n : {1u, 4u, 9u}) {
    RealFft fft(log2n);
    const int64_t n = fft.size();
    const auto x = randomSignal(n, 7);
    const auto copy = x;
    std::vector<float> re(n / 2), im(n / 2);
    const float nyquist = fft.forward(x.data(), re.data(), im.data());
    EXPECT_EQ(x, copy);
    // Runs one past the stored bins: k = n / 2 is the Nyquist bin, which forward() returns instead
    // of storing.
    for (int64_t k = 0; k <= n / 2; ++k) {
      double sr = 0, si = 0;
      for (int64_t t = 0; t < n; ++t) {
        const double a = -2.0 * std::numbers::pi * static_cast<double>(k * t) / static_cast<double>(n);
        sr += x[t] * std::cos(a);
        si += x[t] * std::sin(a);
      }
      if (k == n / 2) {
        EXPECT_NEAR(nyquist, sr, 1e-3) << "n=" << n;
      } else {
        EXPECT_NEAR(re[k], sr, 1e-3) << "n=" << n << " k=" << k;
        EXPECT_NEAR(im[k], si, 1e-3) << "n=" << n << " k=" << k;
      }
    }
    EXPECT_EQ(im[0], 0.0f);
  }
}

TEST(RealFft, RoundTripMultipliesByNAndKeepsTheCallersSpectrum) {
  RealFft fft(9);
  const auto x = randomSignal(512, 3);
  std::vector<float> re(256), im(256), back(512);
  const float nyquist = fft.forward(x.data(), re.data(), im.data());
  const auto re0 = re, im0 = im;
  fft.inverse(re.data(), im.data(), nyquist, back.data());
  EXPECT_EQ(re, re0);
  EXPECT_EQ(im, im0);
  for (int64_t i = 0; i < 512; ++i) EXPECT_NEAR(back[i], 512.0f * x[i], 1e-3f) << i;
}

TEST(RealFft, InstancesMadeOnManyThreadsAtOnceAgree) {
  const auto x = randomSignal(512, 11);
  std::vector<float> expectRe(256), expectIm(256);
  // Computed before the threads start, so the 512-point plan already exists when they ask for it.
  RealFft(9).forward(x.data(), expectRe.data(), expectIm.data());

  std::vector<std::thread> threads;
  // Ints rather than bools: vector<bool> packs its elements into shared words, which threads could
  // not write at the same time.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Different lengths, so several plans are made concurrently.
      RealFft other(static_cast<unsigned>(5 + t % 4));
      RealFft fft(9);
      std::vector<float> re(256), im(256);
      fft.forward(x.data(), re.data(), im.data());
      // Exact equality can be asked for because all 512-point instances run the same cached plan.
      // The other lengths are 32, 64, 128 and 256, each used by two threads.
      ok[t] = re == expectRe && im == expectIm && other.size() == (int64_t{1} << (5 + t % 4));
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_TRUE(ok[t]) << t;
}

}  // namespace
}  // namespace brevanta
