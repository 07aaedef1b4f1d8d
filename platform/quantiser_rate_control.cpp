#include "platform/quantiser_rate_control.h"

#include <algorithm>
#include <cmath>

namespace brevanta {
namespace {

// The quantiser step doubles every 6 QP, and a picture's size goes roughly with its inverse.
double stepOf(double qp) { return std::exp2((qp - 4.0) / 6.0); }
double qpOf(double step) { return 4.0 + 6.0 * std::log2(step); }

constexpr double kDrainSeconds = 0.33;
// How much of a second's budget a key picture may take before the bucket pays for it.
constexpr double kKeyShareOfSecond = 0.2;
// A key picture is quantised this much finer than the delta pictures around it (a step ratio of about 1.4,
// as encoders' own I/P ratios): it then costs what the content costs at the deltas' quality, whatever an
// earlier key picture cost. Sized from another key picture alone, the size swings: on noisy content bits do
// not go with 1/step, so a cheap key picture predicts an expensive one and the reverse, and one of 0.7 s of
// budget starves the next dozen delta pictures into blocks. The deltas' quantiser is taken as an average,
// since on such content it may alternate by a few steps from one picture to the next.
constexpr double kKeyQpOffset = 3;
constexpr double kDeltaQpWeight = 0.25;
// The intra estimate, which only bounds a key picture's size now, follows about the last three of them.
constexpr double kIntraWeight = 1.0 / 3;

}  // namespace

QuantiserRateControl::QuantiserRateControl(int fps, int bitrate, int width, int height, int keyInterval)
    : fps_(std::max(1, fps)), bitrate_(std::max(1, bitrate)), keyInterval_(std::max(0, keyInterval)) {
  // A first guess for a camera picture: about 0.1 bit per pixel at QP 32 for a delta picture, five times
  // that for a key picture. The first few pictures correct it.
  const double pixels = static_cast<double>(std::max(1, width)) * std::max(1, height);
  interComplexity_ = 0.1 * pixels * stepOf(32);
  intraComplexity_ = 5 * interComplexity_;
}

void QuantiserRateControl::setBitrate(int bitrate) {
  bitrate_ = std::max(1, bitrate);
  const double limit = 0.5 * bitrate_;
  bucketBits_ = std::clamp(bucketBits_, -limit, limit);
}

bool QuantiserRateControl::keyFrameNext(bool forced) const {
  return forced || sinceKey_ < 0 || (keyInterval_ > 0 && sinceKey_ + 1 >= keyInterval_);
}

int QuantiserRateControl::nextQp(bool keyFrame) const {
  double wanted;
  if (keyFrame) {
    wanted = std::max(targetBits(), kKeyShareOfSecond * bitrate_ - std::max(0.0, bucketBits_));
  } else {
    wanted = targetBits() - bucketBits_ / (kDrainSeconds * fps_);
  }
  wanted = std::clamp(wanted, 0.1 * targetBits(), 4 * targetBits());
  double qp = qpOf((keyFrame ? intraComplexity_ : interComplexity_) / wanted);
  if (lastQp_ > 0) {
    // Delta pictures move the quantiser by a few steps at most, so quality does not flicker; the model is
    // good enough that a new bitrate is reached within a handful of pictures anyway. A key picture takes
    // the deltas' quantiser less the offset, coarser only where the estimate says it would overrun its share.
    qp = keyFrame ? std::max(qp, deltaQp_ - kKeyQpOffset) : std::clamp(qp, lastQp_ - 4.0, lastQp_ + 4.0);
  }
  return static_cast<int>(std::lround(std::clamp(qp, static_cast<double>(kMinQp), static_cast<double>(kMaxQp))));
}

void QuantiserRateControl::pictureDone(int qp, bool keyFrame, size_t bytes) {
  const double bits = static_cast<double>(bytes) * 8;
  const double complexity = std::max(1.0, bits) * stepOf(qp);
  if (keyFrame) {
    // The first key picture replaces the opening guess; later ones are averaged in.
    const double weight = std::max(kIntraWeight, 1.0 / ++keyPictures_);
    intraComplexity_ += weight * (complexity - intraComplexity_);
  } else {
    interComplexity_ = 0.5 * interComplexity_ + 0.5 * complexity;
  }
  bucketBits_ += bits - targetBits();
  // Unspent budget is not saved up beyond half a second: it would come out later as a burst.
  bucketBits_ = std::max(bucketBits_, -0.5 * bitrate_);
  if (!keyFrame) {
    deltaQp_ = lastQp_ > 0 ? deltaQp_ + kDeltaQpWeight * (qp - deltaQp_) : qp;
    lastQp_ = qp;
  }
  sinceKey_ = keyFrame ? 0 : sinceKey_ + 1;
}

}  // namespace brevanta
