/*
 * Checks the downscaler on three counts: flat pictures come out exact and all three code paths
 * give the same bytes, the result is close to libswscale's bicubic one and sits in the same place,
 * and stripes one sample wide fade to grey. Each test paints an NV12 source, runs it through a new
 * scaler and compares both planes sample by sample. The helpers treat a row as bytes, so in the
 * chroma plane even positions are Cb and odd ones Cr.
 */
#include "platform/nv12_downscale.h"

#include "platform/test_pattern.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

namespace brevanta {
namespace {

using Path = Nv12Downscaler::Path;

struct Size {
  int width, height;
};

// One scaling job. Neither side of `to` may exceed `from`, or the scaler refuses it and `scaled`
// reports a failure.
struct Case {
  Size from, to;
};

// The camera's tiers (even sizes, as the scaler's pool makes them), a 1:1 height or width, 4x, odd sizes,
// and pictures narrower than a filter window.
const Case kCases[] = {
    {{1920, 1080}, {1280, 720}}, {{1920, 1080}, {960, 540}}, {{1280, 720}, {640, 360}},
    {{1920, 1080}, {980, 550}},  {{1920, 1080}, {480, 270}}, {{1920, 1080}, {1280, 1080}},
    {{1280, 720}, {1280, 480}},  {{1281, 721}, {427, 241}},  {{640, 480}, {638, 477}},
    {{7, 5}, {1, 1}},
};

PixelBufferRef nv12(Size size) { return PixelBuffer::create(PixelFormat::NV12, size.width, size.height); }

// Builds a new scaler on each call, so no tables or rows carry over from another size or path. A
// refusal is recorded but does not stop the test, and the returned picture then has undefined
// contents.
PixelBufferRef scaled(const PixelBuffer& src, Size to, Path path = Path::Fastest) {
  auto dst = nv12(to);
  Nv12Downscaler scaler(path);
  EXPECT_TRUE(scaler.scale(src, *dst));
  return dst;
}

// The reference picture from libswscale, with the filter chosen by `flags`.
PixelBufferRef swscaled(const PixelBuffer& src, Size to, int flags) {
  auto dst = nv12(to);
  SwsContext* sws = sws_getContext(src.width(), src.height(), AV_PIX_FMT_NV12, to.width, to.height,
                                   AV_PIX_FMT_NV12, flags, nullptr, nullptr, nullptr);
  // sws_scale takes arrays of up to four planes; NV12 fills two and leaves the rest null.
  const uint8_t* srcPlanes[4] = {src.data(0), src.data(1), nullptr, nullptr};
  const int srcStrides[4] = {src.stride(0), src.stride(1), 0, 0};
  uint8_t* dstPlanes[4] = {dst->data(0), dst->data(1), nullptr, nullptr};
  const int dstStrides[4] = {dst->stride(0), dst->stride(1), 0, 0};
  // sws_scale returns the number of rows it wrote, so anything other than the full height means
  // part of dst was left unwritten.
  EXPECT_EQ(sws_scale(sws, srcPlanes, srcStrides, 0, src.height(), dstPlanes, dstStrides), to.height);
  sws_freeContext(sws);
  return dst;
}

void forEachSample(const PixelBuffer& picture, int plane, const std::function<void(int x, int y, uint8_t)>& f) {
  for (int y = 0; y < picture.planeHeight(plane); ++y) {
    const uint8_t* row = picture.data(plane) + static_cast<size_t>(picture.stride(plane)) * y;
    // Stops at the row's own bytes, not at the stride, because the alignment padding behind them
    // is undefined.
    for (int x = 0; x < picture.planeRowBytes(plane); ++x) f(x, y, row[x]);
  }
}

// Covers planes 0 and 1 only, which is all of an NV12 picture.
void fill(PixelBuffer& picture, const std::function<uint8_t(int plane, int x, int y)>& value) {
  for (int p = 0; p < 2; ++p) {
    for (int y = 0; y < picture.planeHeight(p); ++y) {
      uint8_t* row = picture.data(p) + static_cast<size_t>(picture.stride(p)) * y;
      for (int x = 0; x < picture.planeRowBytes(p); ++x) row[x] = value(p, x, y);
    }
  }
}

// Walks a's plane and reads b at the same positions, so b must be at least as large. 99 is the
// mark for identical planes, not a ceiling: a single sample off by one in a 1280x720 luma plane
// gives about 107.8. Identity is therefore tested with equality, not with a threshold.
double psnr(const PixelBuffer& a, const PixelBuffer& b, int plane) {
  double sum = 0;
  size_t n = 0;
  forEachSample(a, plane, [&](int x, int y, uint8_t v) {
    const double d = v - b.data(plane)[static_cast<size_t>(b.stride(plane)) * y + x];
    sum += d * d;
    ++n;
  });
  return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sum);
}

// A flat picture survives only if the weights of every window add up to exactly one unit and
// rounding adds no bias, including windows that run over the edge, as in 7x5 to 1x1.
TEST(Nv12DownscaleTest, FlatPicturesStayExactlyFlatAndBothPathsAgree) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.from.width) + "x" + std::to_string(c.from.height) + " -> " +
                 std::to_string(c.to.width) + "x" + std::to_string(c.to.height));
    auto src = nv12(c.from);
    for (const int luma : {16, 97, 235}) {
      // Cb is 16 and Cr 240 throughout, so any mixing of the two interleaved components changes a
      // value.
      fill(*src, [&](int p, int x, int) { return static_cast<uint8_t>(p == 0 ? luma : x % 2 ? 240 : 16); });
      const auto dst = scaled(*src, c.to);
      int wrong = 0;
      forEachSample(*dst, 0, [&](int, int, uint8_t v) { wrong += v != luma; });
      forEachSample(*dst, 1, [&](int x, int, uint8_t v) { wrong += v != (x % 2 ? 240 : 16); });
      EXPECT_EQ(wrong, 0) << "luma " << luma;
    }
    // The vector paths and the portable one compute the same sums.
    drawTestPattern(*src, 3);
    const auto portable = scaled(*src, c.to, Path::Portable);
    for (const Path path : {Path::Fastest, Path::Baseline}) {
      const auto vector = scaled(*src, c.to, path);
      // 99 comes back only for a zero error sum, so this demands equal bytes.
      EXPECT_EQ(psnr(*vector, *portable, 0), 99);
      EXPECT_EQ(psnr(*vector, *portable, 1), 99);
    }
  }
}

TEST(Nv12DownscaleTest, MatchesLibswscaleAndKeepsThePictureInPlace) {
  for (const Case& c : kCases) {
    // Leaves out the 1x1 target, where a single sample says nothing about likeness.
    if (c.to.width < 64) continue;
    SCOPED_TRACE(std::to_string(c.to.width) + "x" + std::to_string(c.to.height));
    auto src = nv12(c.from);
    drawTestPattern(*src, 5);
    const auto reference = swscaled(*src, c.to, SWS_BICUBIC);
    const auto ours = scaled(*src, c.to);
    // 38 dB allows a mean squared error of about 10.3, roughly 3 levels per sample.
    EXPECT_GE(psnr(*ours, *reference, 0), 38);
    EXPECT_GE(psnr(*ours, *reference, 1), 38);
    // The same picture one source pixel further left or up scores clearly worse: a filter that puts its
    // samples elsewhere than libswscale moves the picture.
    for (const auto& shift : {std::pair{1, 0}, std::pair{0, 1}}) {
      // Named copies: clang 14 cannot capture structured bindings in the lambda below.
      const int dx = shift.first;
      const int dy = shift.second;
      // An axis that keeps its size gets no shift: 1920x1080 to 1280x1080 tries only dx, 1280x720
      // to 1280x480 only dy.
      if (c.to.width == c.from.width && dx) continue;
      if (c.to.height == c.from.height && dy) continue;
      auto shifted = nv12(c.from);
      fill(*shifted, [&](int p, int x, int y) {
        // Reading from x + 1 moves the picture left, and the clamp repeats the last column or row.
        // Chroma stays put because only plane 0 is compared below.
        const int sx = std::min(x + (p == 0 ? dx : 0), src->planeRowBytes(p) - 1);
        const int sy = std::min(y + (p == 0 ? dy : 0), src->planeHeight(p) - 1);
        return src->data(p)[static_cast<size_t>(src->stride(p)) * sy + sx];
      });
      // Three dB less means about twice the mean squared error.
      EXPECT_LT(psnr(*scaled(*shifted, c.to), *reference, 0), psnr(*ours, *reference, 0) - 3) << dx << "," << dy;
    }
  }
}

// One-sample gratings are beyond what the smaller picture can hold: a filter turns them into their mean;
// point sampling or a two-tap blend leaves stripes.
TEST(Nv12DownscaleTest, FinestDetailFadesToGreyInsteadOfAliasing) {
  const Size from{1920, 1080};
  for (const Size to : {Size{1280, 720}, Size{980, 550}, Size{480, 270}}) {
    SCOPED_TRACE(std::to_string(to.width));
    auto src = nv12(from);
    for (int direction = 0; direction < 2; ++direction) {
      fill(*src, [&](int p, int x, int y) -> uint8_t {
        // Cb and Cr of one pair share a phase through x / 2; with plain x each component would be
        // flat and nothing would alternate.
        const int phase = direction == 0 ? (p == 0 ? x : x / 2) : y;
        return phase % 2 ? 235 : 16;
      });
      const auto dst = scaled(*src, to);
      int worst = 0;
      for (int p = 0; p < 2; ++p) {
        // The edge samples lean on the repeated edge, as libswscale's do.
        const int border = p == 0 ? 2 : 4;
        forEachSample(*dst, p, [&](int x, int y, uint8_t v) {
          // Since x counts bytes, a chroma border of 4 skips two CbCr pairs, just as 2 skips two
          // luma samples.
          if (x < border || y < 2 || x >= dst->planeRowBytes(p) - border || y >= dst->planeHeight(p) - 2) return;
          // The mean of 16 and 235 is 125.5, hence 126. A stripe that came through unfiltered
          // would be 109 or 110 away, far over the limit of 25.
          worst = std::max(worst, std::abs(v - 126));
        });
      }
      EXPECT_LE(worst, 25) << (direction == 0 ? "columns" : "rows");
    }
  }
}

}  // namespace
}  // namespace brevanta
