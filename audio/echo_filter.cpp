/*
 * Removes the far end's echo from the microphone one block at a time. Each block's reference
 * spectrum enters a circular history, the weights turn that history into an echo estimate, and the
 * difference from the microphone becomes the error block. Power ratios then decide whether to
 * adapt, freeze or only adjust the gain. Adaptation must see the error before the gain scales it,
 * and the divergence guard must come last because it judges the samples that are handed out. The
 * transforms share one scratch buffer, so each result has to be copied out before the next
 * transform.
 */
#include "audio/echo_filter.h"

#include <algorithm>
#include <cmath>

namespace brevanta {

namespace {

// Needs n above zero. A NaN or infinite sample carries through to the result, which processBlock
// relies on to detect bad input.
float meanSquare(const float* x, int64_t n) {
  float s = 0.0f;
  for (int64_t i = 0; i < n; ++i) s += x[i] * x[i];
  return s / static_cast<float>(n);
}

void zero(std::vector<float>& v) { std::fill(v.begin(), v.end(), 0.0f); }

// Far end counts as playing above this smoothed block power (about -54 dBFS).
constexpr float kActiveRef = 4e-6f;

}  // namespace

// The ring and lock are kept by reference and must outlive the filter. Calibration comes last
// because it uses the transform and the scratch buffers.
EchoFilter::EchoFilter(int64_t partitions, ReferenceRing& ring, std::mutex& refLock)
    : ring_(ring),
      refLock_(refLock),
      P_(std::max<int64_t>(partitions, 2)),
      setup_(log2n),
      xr_(P_ * B),
      xi_(P_ * B),
      hr_(P_ * B),
      hi_(P_ * B),
      refHistory_(P_),
      tbuf_(N),
      yr_(B),
      yi_(B),
      er_(B),
      ei_(B),
      gr_(B),
      gi_(B),
      pw_(B),
      tmp_(B),
      refBlock_(B),
      errBlock_(B),
      echoBlock_(B),
      prevRef_(B) {
  calibrateRoundTrip();
}

void EchoFilter::calibrateRoundTrip() {
  float* t = tbuf_.data();
  // The offset keeps the probed sample well away from zero: t[5] is sin(1.85) + 0.5, about 1.46.
  // If the round trip multiplies by 512, v / w yields 1/512.
  for (int64_t i = 0; i < N; ++i) t[i] = std::sin(static_cast<float>(i) * 0.37f) + 0.5f;
  const float v = t[5];
  // The whole spectrum, Nyquist included, so that the round trip is the transform's bare scaling.
  const float nyquist = setup_.forward(t, yr_.data(), yi_.data());
  setup_.inverse(yr_.data(), yi_.data(), nyquist, t);
  const float w = t[5];
  if (std::fabs(w) > 1e-6f) roundTrip_ = v / w;
  zero(tbuf_);
  zero(yr_);
  zero(yi_);
}

void EchoFilter::forward(float* re, float* im) { setup_.forward(tbuf_.data(), re, im); }

void EchoFilter::inverse(const float* re, const float* im) {
  setup_.inverse(re, im, 0.0f, tbuf_.data());
  for (float& s : tbuf_) s *= roundTrip_;
}

// The error block is deliberately absent from this list: guardDivergence stores the microphone
// there before calling this. The peak delay and the guard's two totals also survive.
void EchoFilter::resetFilter() {
  for (auto* v : {&xr_, &xi_, &hr_, &hi_, &refHistory_, &tbuf_, &yr_, &yi_, &er_, &ei_, &gr_, &gi_,
                  &pw_, &tmp_, &refBlock_, &echoBlock_, &prevRef_}) {
    zero(*v);
  }
  head_ = 0;
  blocks_ = 0;
  refPower_ = 0.0f;
  errorRatio_ = 1.0f;
  residualRatio_ = 1.0f;
  converged_ = false;
  holdBlocks_ = 0;
  nearEndRun_ = 0;
  mismatchRun_ = 0;
  gain_ = 1.0f;
  micSmooth_ = 0.0f;
  refRun_ = 0;
  minCoupling_ = 1'000'000.0f;
  erleDB_ = 0.0f;
  lastFarEndOnly_ = false;
  guardRun_ = 0;
  guardMic_ = 0.0f;
  guardOut_ = 0.0f;
}

void EchoFilter::readReferenceBlock(float* block) {
  std::lock_guard<std::mutex> g(refLock_);
  ring_.readBlock(block);
}

EchoFilter::BlockOutcome EchoFilter::processBlock(const float* mic) {
  readReferenceBlock(refBlock_.data());

  std::copy(prevRef_.begin(), prevRef_.end(), tbuf_.begin());
  std::copy(refBlock_.begin(), refBlock_.end(), tbuf_.begin() + B);
  prevRef_ = refBlock_;

  // The head moves backwards, so slot (head_ + i) % P_ holds the block i steps back. With 48
  // partitions, head 0 becomes 47, and i = 1 finds the previous block in slot 0.
  head_ = (head_ + P_ - 1) % P_;
  forward(slotOf(xr_, head_), slotOf(xi_, head_));

  zero(yr_);
  zero(yi_);
  for (int64_t i = 0; i < P_; ++i) {
    const int64_t s = (head_ + i) % P_;
    const float* xr = slotOf(xr_, s);
    const float* xi = slotOf(xi_, s);
    const float* wr = slotOf(hr_, i);
    const float* wi = slotOf(hi_, i);
    for (int64_t k = 0; k < B; ++k) {
      yr_[k] += xr[k] * wr[k] - xi[k] * wi[k];
      yi_[k] += xr[k] * wi[k] + xi[k] * wr[k];
    }
  }
  inverse(yr_.data(), yi_.data());
  // Only the second half is a true linear convolution; the first half contains circular
  // wrap-around.
  std::copy(tbuf_.begin() + B, tbuf_.end(), echoBlock_.begin());

  for (int64_t n = 0; n < B; ++n) errBlock_[n] = mic[n] - echoBlock_[n];

  const float micPow = meanSquare(mic, B);
  const float errPow = meanSquare(errBlock_.data(), B);
  const float echoPow = meanSquare(echoBlock_.data(), B);
  const float refPow = meanSquare(refBlock_.data(), B);

  lastFarEndOnly_ = false;
  // Must precede the smoothing below, since a NaN would never leave a recursive average. The reset
  // also clears the reference spectrum just stored.
  if (!std::isfinite(micPow) || !std::isfinite(errPow)) {
    resetFilter();
    std::copy(mic, mic + B, errBlock_.begin());
    return BlockOutcome::resetOnNonFinite;
  }

  refPower_ = 0.85f * refPower_ + 0.15f * refPow;
  refHistory_[head_] = refPow;
  // The loudest block in the history is used because the echo heard now may stem from any of them.
  const float maxRef = *std::max_element(refHistory_.begin(), refHistory_.end());

  refRun_ = refPower_ > kActiveRef ? refRun_ + 1 : 0;
  blocks_ += 1;

  float target = 1.0f;
  bool adaptOrSkip = true;  // false: frozen or far end quiet, straight to the gain ramp
  if (refPower_ <= kActiveRef) {
    nearEndRun_ = 0;
    adaptOrSkip = false;
  } else if (micPow > 1e-9f) {
    // The share of microphone power left after subtraction: 0.1 means 10 dB removed, above 1 the
    // estimate adds sound.
    const float R = errPow / micPow;
    if (micPow > 2e-6f && converged_ && R > 1.3f) {
      if (++mismatchRun_ >= 15) {
        converged_ = false;
        errorRatio_ = 0.8f;
        holdBlocks_ = 0;
        nearEndRun_ = 0;
        mismatchRun_ = 0;
      }
    } else {
      mismatchRun_ = std::max<int64_t>(mismatchRun_ - 1, 0);
    }
    // Taken before converged_ is updated below, so detection and step size use the same state. The
    // 0.5 floor applies while errorRatio_ is under 0.125; at 0.2 the limit is 0.8.
    const bool c = converged_;
    if (c && R > std::max(4.0f * errorRatio_, 0.5f)) holdBlocks_ = 12;

    micSmooth_ = 0.9f * micSmooth_ + 0.1f * micPow;
    if (refRun_ >= 81) {
      // Tracks the lowest microphone-to-reference ratio. The 1.0006 growth lets it rise again
      // after the path gets louder, doubling in about 1,155 blocks, or 6 s.
      minCoupling_ = std::min(micSmooth_ / std::max(maxRef, 1e-9f), minCoupling_ * 1.0006f);
      if (!c && micPow > 4.0f * std::max(0.05f, minCoupling_) * maxRef) {
        holdBlocks_ = std::max<int64_t>(holdBlocks_, 12);
      }
    }

    if (holdBlocks_ > 0) {
      holdBlocks_ -= 1;
      // Renewed holds do not clear this count, so repeated detections also add up to the 601-block
      // limit, about 3.2 s.
      nearEndRun_ += 1;
      if (nearEndRun_ >= 601) {
        // Frozen for too long: more likely a changed path than endless double talk.
        converged_ = false;
        errorRatio_ = 0.6f;
        holdBlocks_ = 0;
        nearEndRun_ = 0;
      }
      adaptOrSkip = false;
    } else {
      nearEndRun_ = 0;
      const float step = c ? 0.25f : 0.5f;
      errorRatio_ = 0.95f * errorRatio_ + 0.05f * std::min(R, 1.5f);
      if (echoPow > 1e-9f) residualRatio_ = 0.95f * residualRatio_ + 0.05f * std::min(errPow / echoPow, 4.0f);
      // With R steady at 0.1, the ratio falls from 1.0 to below 0.3 after 30 adapting blocks,
      // about 160 ms.
      converged_ = errorRatio_ < 0.3f;
      if (R > 1e-6f) erleDB_ = 0.9f * erleDB_ + 0.1f * 10.0f * std::log10(1.0f / std::max(R, 1e-4f));
      adaptFilter(step);
      lastFarEndOnly_ = true;
    }
  }

  if (adaptOrSkip) {
    if (errPow > 1e-12f) {
      const float floor = converged_ ? 0.15f : 0.5f;
      // For a residual ratio of 0.1 and an echo four times the error power, the target is 1 - 0.6
      // = 0.4, raised to 0.5 while not converged. The negated comparison below also sends a NaN to
      // the floor.
      target = 1.0f - 1.5f * residualRatio_ * echoPow / errPow;
      if (!(target >= floor)) target = floor;
    } else {
      target = 1.0f;
    }
  }

  const float g0 = gain_;
  // Falls to the target within one block but recovers only 40% of the gap: from 0.5 towards 1.0 it
  // reaches 0.7. The ramp avoids a jump at block edges.
  const float g1 = target < g0 ? target : g0 + 0.4f * (target - g0);
  gain_ = g1;
  const float slope = (g1 - g0) / static_cast<float>(B);
  for (int64_t n = 0; n < B; ++n) errBlock_[n] *= g0 + static_cast<float>(n) * slope;

  if (blocks_ % 400 == 0) updatePeakDelay();
  guardDivergence(mic, micPow);
  return BlockOutcome::processed;
}

void EchoFilter::guardDivergence(const float* mic, float micPow) {
  // Weights learned on the near end (a double talk the detector missed) make the estimate add
  // echo-like noise instead of removing it; nothing the filter sends may be worse than no filter.
  float micPeak = 0.0f, outPeak = 0.0f;
  for (int64_t n = 0; n < B; ++n) {
    micPeak = std::max(micPeak, std::fabs(mic[n]));
    outPeak = std::max(outPeak, std::fabs(errBlock_[n]));
  }
  const float outPow = meanSquare(errBlock_.data(), B);
  const bool louder = outPow > micPow || outPeak > std::max(micPeak, 1.0f);
  // Only a clear and lasting excess restarts the filter. A quiet block (a word's onset before its echo,
  // the end of a tail) is often louder out than in with nothing wrong with the weights, so the test runs
  // on smoothed powers, which the loud blocks dominate.
  guardMic_ = 0.9f * guardMic_ + 0.1f * micPow;
  guardOut_ = 0.9f * guardOut_ + 0.1f * outPow;
  const bool diverged = outPeak > 1.0f || (guardOut_ > 4.0f * guardMic_ && guardMic_ > 1e-7f);
  // Counted on quiet blocks too, but a restart happens only on a block that is itself louder than
  // the microphone, because of the return below.
  guardRun_ = diverged ? guardRun_ + 1 : 0;
  if (!louder) return;
  std::copy(mic, mic + B, errBlock_.begin());
  ++guardedBlocks_;
  if (guardRun_ >= kGuardResetAfter) {
    ++guardResets_;
    resetFilter();
  }
}

void EchoFilter::adaptFilter(float step) {
  // Zeros in the first half match the estimate, where only the second half was valid.
  std::fill(tbuf_.begin(), tbuf_.begin() + B, 0.0f);
  std::copy(errBlock_.begin(), errBlock_.end(), tbuf_.begin() + B);
  forward(er_.data(), ei_.data());

  zero(pw_);
  for (int64_t s = 0; s < P_; ++s) {
    const float* xr = slotOf(xr_, s);
    const float* xi = slotOf(xi_, s);
    for (int64_t k = 0; k < B; ++k) pw_[k] += xr[k] * xr[k] + xi[k] * xi[k];
  }
  float mean = 0.0f;
  for (float p : pw_) mean += p;
  mean /= static_cast<float>(B);
  // Keeps nearly empty bins from taking huge steps; the constant prevents division by zero when
  // the history is silent.
  const float reg = mean * 0.001f + 1e-12f;
  for (float& p : pw_) p = step / (p + reg);

  for (int64_t i = 0; i < P_; ++i) {
    const int64_t s = (head_ + i) % P_;
    const float* xr = slotOf(xr_, s);
    const float* xi = slotOf(xi_, s);
    for (int64_t k = 0; k < B; ++k) {
      // The conjugate of the reference spectrum times the error spectrum, scaled per bin by the
      // normalised step.
      gr_[k] = (xr[k] * er_[k] + xi[k] * ei_[k]) * pw_[k];
      gi_[k] = (xr[k] * ei_[k] - xi[k] * er_[k]) * pw_[k];
    }
    // Constraining every partition every block would double the transforms; alternating keeps
    // the circular-wrap error of the unconstrained updates from building up.
    if ((blocks_ + i) % 2 == 0) {
      inverse(gr_.data(), gi_.data());
      std::fill(tbuf_.begin() + B, tbuf_.end(), 0.0f);
      forward(gr_.data(), gi_.data());
    }
    float* wr = slotOf(hr_, i);
    float* wi = slotOf(hi_, i);
    for (int64_t k = 0; k < B; ++k) {
      // The slight leak lets weights that no longer receive updates fade, but only on adapting
      // blocks.
      wr[k] = 0.9999f * wr[k] + gr_[k];
      wi[k] = 0.9999f * wi[k] + gi_[k];
    }
  }
}

void EchoFilter::updatePeakDelay() {
  int64_t best = 0;
  float bestEnergy = 0.0f;
  for (int64_t i = 0; i < P_; ++i) {
    const float* wr = slotOf(hr_, i);
    const float* wi = slotOf(hi_, i);
    float e = 0.0f;
    for (int64_t k = 0; k < B; ++k) e += wr[k] * wr[k] + wi[k] * wi[k];
    // The strict comparison keeps the earliest partition on a tie and gives 0 for empty weights.
    // Partition 18 reports 96 ms, so the resolution is one block, about 5.3 ms.
    if (e > bestEnergy) {
      bestEnergy = e;
      best = i;
    }
  }
  peakDelayMs_ = static_cast<float>(best) * 256.0f / 48000.0f * 1000.0f;
}

}  // namespace brevanta
