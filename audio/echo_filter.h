// The echo canceller's own adaptive filter: overlap-save partitioned-block frequency-domain NLMS
// with a gradient constraint, used when the audio-processing module cannot be created. It models
// the echo path from the far-end reference to the microphone over P blocks of 256 samples,
// subtracts its estimate and scales what remains with a residual-echo gain.
//
// The canceller's front owns the lock order: every call here runs with its `stateLock` held; the
// reference ring and `refLock` belong to the front, and the filter takes `refLock` only while it
// reads one block from the ring (so always `stateLock` before `refLock`).
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "audio/reference_ring.h"
#include "platform/fft.h"

namespace brevanta {

class EchoFilter {
public:
  static constexpr int64_t B = 256;  // block length
  static constexpr int64_t H = 256;  // hop between blocks
  static constexpr int64_t N = 512;  // transform length
  static constexpr unsigned log2n = 9;

  enum class BlockOutcome {
    processed,
    // The microphone or error power was not finite: the filter reset itself and `errBlock` holds
    // the microphone unchanged. The front resets its own queues too.
    resetOnNonFinite,
  };

  // The divergence guard: an output block louder than its microphone block (or beyond full scale)
  // is replaced by the microphone, and a filter that keeps doing so starts over.
  static constexpr int64_t kGuardResetAfter = 25;

  // At least 2 partitions; the audio engine asks for 48 (a tail of 12,288 samples, 256 ms).
  EchoFilter(int64_t partitions, ReferenceRing& ring, std::mutex& refLock);

  // One step on 256 microphone samples; the output is left in errBlock().
  BlockOutcome processBlock(const float* mic);
  std::span<const float> errBlock() const { return errBlock_; }
  void resetFilter();

  // Statistics, handed out by the front's statistics.
  float erleDB() const { return erleDB_; }
  float peakDelayMs() const { return peakDelayMs_; }
  // The last block had the far end playing and no near end detected (it adapted the weights).
  bool lastBlockFarEndOnly() const { return lastFarEndOnly_; }
  // Blocks the divergence guard replaced by the microphone, and the restarts it caused, since construction.
  int64_t guardedBlocks() const { return guardedBlocks_; }
  int64_t guardResets() const { return guardResets_; }

  // Inspection.
  int64_t P() const { return P_; }
  float roundTrip() const { return roundTrip_; }
  int64_t blocks() const { return blocks_; }
  bool converged() const { return converged_; }
  float errorRatio() const { return errorRatio_; }
  float residualRatio() const { return residualRatio_; }
  int64_t holdBlocks() const { return holdBlocks_; }
  int64_t nearEndRun() const { return nearEndRun_; }
  int64_t mismatchRun() const { return mismatchRun_; }
  float gain() const { return gain_; }
  float refPower() const { return refPower_; }
  float minCoupling() const { return minCoupling_; }
  std::span<const float> echoBlock() const { return echoBlock_; }
  // Partition i's weights, 256 bins each.
  std::span<const float> weightsReal(int64_t i) const { return slot(hr_, i); }
  std::span<const float> weightsImag(int64_t i) const { return slot(hi_, i); }

private:
  static std::span<const float> slot(const std::vector<float>& v, int64_t i) {
    return std::span<const float>(v).subspan(static_cast<size_t>(i * B), B);
  }
  float* slotOf(std::vector<float>& v, int64_t i) { return v.data() + i * B; }

  void readReferenceBlock(float* block);
  void adaptFilter(float step);
  void updatePeakDelay();
  void guardDivergence(const float* mic, float micPow);
  void calibrateRoundTrip();
  // Forward transform of tbuf into (re, im) with the Nyquist value dropped.
  void forward(float* re, float* im);
  // Inverse transform of (re, im) into tbuf, times roundTrip.
  void inverse(const float* re, const float* im);

  ReferenceRing& ring_;
  std::mutex& refLock_;

  int64_t P_;
  RealFft setup_;
  float roundTrip_ = 1.0f;
  std::vector<float> xr_, xi_;  // P x 256: reference spectra, circular history
  std::vector<float> hr_, hi_;  // P x 256: weights, partition i = i blocks back
  int64_t head_ = 0;
  std::vector<float> refHistory_;  // P: mean square of each reference block, slot-aligned
  std::vector<float> tbuf_;        // 512
  std::vector<float> yr_, yi_, er_, ei_, gr_, gi_, pw_, tmp_;
  std::vector<float> refBlock_, errBlock_, echoBlock_, prevRef_;
  int64_t blocks_ = 0;
  float refPower_ = 0.0f;
  float errorRatio_ = 1.0f;
  float residualRatio_ = 1.0f;
  bool converged_ = false;
  int64_t holdBlocks_ = 0;
  int64_t nearEndRun_ = 0;
  int64_t mismatchRun_ = 0;
  float gain_ = 1.0f;
  float micSmooth_ = 0.0f;
  int64_t refRun_ = 0;
  float minCoupling_ = 1'000'000.0f;

  float erleDB_ = 0.0f;
  float peakDelayMs_ = 0.0f;
  bool lastFarEndOnly_ = false;
  int64_t guardRun_ = 0;
  float guardMic_ = 0.0f;
  float guardOut_ = 0.0f;
  int64_t guardedBlocks_ = 0;
  int64_t guardResets_ = 0;
};

}  // namespace brevanta
