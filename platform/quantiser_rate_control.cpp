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
  // Delta pictures move the quantiser by a few steps at most, so quality does not flicker; the model is
  // good enough that a new bitrate is reached within a handful of pictures anyway.
  if (!keyFrame && lastQp_ > 0) qp = std::clamp(qp, lastQp_ - 4.0, lastQp_ + 4.0);
  return static_cast<int>(std::lround(std::clamp(qp, static_cast<double>(kMinQp), static_cast<double>(kMaxQp))));
}

void QuantiserRateControl::pictureDone(int qp, bool keyFrame, size_t bytes) {
  const double bits = static_cast<double>(bytes) * 8;
  const double complexity = std::max(1.0, bits) * stepOf(qp);
  double& estimate = keyFrame ? intraComplexity_ : interComplexity_;
  estimate = keyFrame ? complexity : 0.5 * estimate + 0.5 * complexity;
  bucketBits_ += bits - targetBits();
  // Unspent budget is not saved up beyond half a second: it would come out later as a burst.
  bucketBits_ = std::max(bucketBits_, -0.5 * bitrate_);
  if (!keyFrame) lastQp_ = qp;
  sinceKey_ = keyFrame ? 0 : sinceKey_ + 1;
}

}  // namespace brevanta
