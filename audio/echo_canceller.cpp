/*
 * Removes the speakers' echo from microphone audio in place, through the bridge module when there
 * is one and otherwise through the built-in filter. The far end arrives by the feedReference
 * calls, which go to the module or into the ring that the filter was given. Microphone work runs
 * under stateLock_ and reference work under refLock_; where both are held, stateLock_ comes first.
 * While the canceller is off, microphone audio passes unchanged and the reference is ignored.
 * takeStatistics() collects and clears the sums gathered along the way.
 */
#include "audio/echo_canceller.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/settings.h"

namespace brevanta {

namespace {

// Counted in processMic() calls on the module path, not in samples.
constexpr int64_t kStatisticsEvery = 100;
// The bridge takes 32-bit counts.
constexpr int64_t kBridgeChunk = int64_t{1} << 20;

bool echoGateSetting() {
  // Read once per process, so a changed setting has no effect until the next start;
  // Options::echoGate overrides it.
  static const bool on = Settings::standard().boolean("brevanta.mic.echoGate");
  return on;
}

double sumOfSquares(const float* x, int64_t n) {
  double s = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    s += static_cast<double>(x[i]) * x[i];
  }
  return s;
}

// Takes a sum of squares: a mean of 0.01 gives -20 dB. No samples, or a mean of 1e-12 or less,
// gives the floor of -120, which keeps log10 away from zero.
float levelDB(double sum, int64_t count) {
  if (count < 1) {
    return -120.0f;
  }
  double mean = sum / static_cast<double>(count);
  return mean <= 1e-12 ? -120.0f : static_cast<float>(10.0 * std::log10(mean));
}

}  // namespace

EchoCanceller::EchoCanceller(int64_t partitions) : EchoCanceller(partitions, Options{}) {}

// A null module, whether not allowed or not created, selects the filter path for the object's
// whole life. The zeros put into outQ_ give processMic() something to return while input still
// waits for a full block.
EchoCanceller::EchoCanceller(int64_t partitions, const Options& options)
    : filter_(partitions, ring_, refLock_),
      outQ_(kFilterDelay, 0.0f),
      apm_(options.allowModule ? bvapm_create() : nullptr),
      gateOn_(options.echoGate ? *options.echoGate : echoGateSetting()),
      dump_(options.dump ? options.dump : &EchoDump::shared()) {
  // The own path's queues grow by at most one call's worth; a typical call fits without reallocating.
  inQ_.reserve(8192);
  outQ_.reserve(8192);
}

EchoCanceller::~EchoCanceller() { bvapm_destroy(apm_); }

void EchoCanceller::setOn(bool v) {
  std::lock_guard state(stateLock_);
  // Repeating the current value must not reset anything, or the filter would lose what it has
  // adapted to.
  if (on_ == v) {
    return;
  }
  on_ = v;
  resetLocked(v);
}

void EchoCanceller::resetProcessing() {
  std::lock_guard state(stateLock_);
  resetLocked(std::nullopt);
}

// The caller holds stateLock_. An empty takesReference leaves that flag as it is, so
// resetProcessing() does not switch the reference on or off. The statistics sums are kept.
void EchoCanceller::resetLocked(std::optional<bool> takesReference) {
  filter_.resetFilter();
  inQ_.clear();
  outQ_.assign(kFilterDelay, 0.0f);
  bvapm_reset(apm_);
  gate_.reset();
  std::fill(micHold_.begin(), micHold_.end(), 0.0f);
  micHoldAt_ = 0;
  std::lock_guard ref(refLock_);
  if (takesReference) {
    // A copy of the on state under refLock_, so the reference side can check it without waiting
    // for stateLock_, which is held during microphone processing.
    takesReference_ = *takesReference;
  }
  ring_.skipUnread();
}

void EchoCanceller::processMic(float* x, int64_t n) {
  if (n < 1) {
    return;
  }
  std::lock_guard state(stateLock_);
  if (!on_) {
    return;
  }
  if (apm_) {
    processWithModuleLocked(x, n);
  } else {
    processWithFilterLocked(x, n);
  }
}

void EchoCanceller::processWithModuleLocked(float* x, int64_t n) {
  double inSum = sumOfSquares(x, n);
  dump_->write(EchoDump::kMicrophone, x, n);
  // The tap hears the far end later than the speakers play it; holding the microphone back keeps the
  // echo behind its reference, where the module can find it.
  for (int64_t i = 0; i < n; ++i) {
    // A circular delay line: each sample changes places with the one stored kMicHold samples
    // earlier. After a reset the first kMicHold outputs are therefore zeros, and then the first
    // input appears.
    std::swap(x[i], micHold_[static_cast<size_t>(micHoldAt_)]);
    micHoldAt_ = (micHoldAt_ + 1) % kMicHold;
  }
  // What the module is given now is what it hands back next (10 ms later, a small mismatch over a report's
  // 20 s of far-end-only stretches).
  const double heldSum = sumOfSquares(x, n);
  // With 2,500,000 samples the calls get 1,048,576, 1,048,576 and 402,848.
  for (int64_t at = 0; at < n; at += kBridgeChunk) {
    bvapm_capture(apm_, x + at, static_cast<int32_t>(std::min(kBridgeChunk, n - at)));
  }
  if (gateOn_) {
    gate_.process(x, n);
  } else {
    gate_.observe(x, n);
  }
  const double outSum = sumOfSquares(x, n);
  // Read after the gate has seen this call's samples, so the flag belongs to the same audio as
  // both sums.
  if (gate_.lastFarEndOnly()) {
    farOnlyMic_ += heldSum;
    farOnlyOut_ += outSum;
    farOnlySamples_ += n;
  }
  levelIn_ += inSum;
  levelOut_ += outSum;
  levelMic_ += n;
  // The module is asked once every 100 calls and reports show the last answer; a negative delay is
  // shown as 0.
  if (--statCountdown_ <= 0) {
    statCountdown_ = kStatisticsEvery;
    erleDB_ = bvapm_erle(apm_);
    int32_t d = bvapm_delay_ms(apm_);
    peakDelayMs_ = d >= 0 ? static_cast<float>(d) : 0.0f;
  }
}

// Collects input until whole blocks of EchoFilter::B samples are there, filters them into outQ_
// and returns as many samples as came in. Call lengths need not match the block size, as
// remainders wait in inQ_.
void EchoCanceller::processWithFilterLocked(float* x, int64_t n) {
  // A broken sample would otherwise come out unchanged and restart the filter: silence, as on the module path.
  for (int64_t i = 0; i < n; ++i) inQ_.push_back(std::isfinite(x[i]) ? x[i] : 0.0f);
  size_t taken = 0;
  while (inQ_.size() - taken >= static_cast<size_t>(EchoFilter::B)) {
    const float* mic = inQ_.data() + taken;
    EchoFilter::BlockOutcome outcome = filter_.processBlock(mic);
    std::span<const float> block = filter_.errBlock();
    if (filter_.lastBlockFarEndOnly()) {
      farOnlyMic_ += sumOfSquares(mic, EchoFilter::B);
      farOnlyOut_ += sumOfSquares(block.data(), EchoFilter::B);
      farOnlySamples_ += EchoFilter::B;
    }
    if (outcome == EchoFilter::BlockOutcome::resetOnNonFinite) {
      // The filter started over: so do the queues, with the untouched block behind the usual delay and
      // the rest of this call dropped.
      inQ_.clear();
      outQ_.assign(kFilterDelay, 0.0f);
      outQ_.insert(outQ_.end(), block.begin(), block.end());
      // inQ_ is empty now, so the erase below must remove nothing; the old count would reach past
      // its end.
      taken = 0;
      break;
    }
    outQ_.insert(outQ_.end(), block.begin(), block.end());
    taken += static_cast<size_t>(EchoFilter::B);
  }
  inQ_.erase(inQ_.begin(), inQ_.begin() + static_cast<std::ptrdiff_t>(taken));

  size_t m = std::min(outQ_.size(), static_cast<size_t>(n));
  std::copy_n(outQ_.begin(), m, x);
  // If the queue holds fewer than n samples, as it can after a restart in a long call, the end is
  // silence.
  std::fill(x + m, x + n, 0.0f);
  outQ_.erase(outQ_.begin(), outQ_.begin() + static_cast<std::ptrdiff_t>(m));
}

void EchoCanceller::feedReference(const float* x, int64_t n) {
  if (n < 1) {
    return;
  }
  std::lock_guard ref(refLock_);
  if (!takesReference_) {
    return;
  }
  dump_->write(EchoDump::kReference, x, n);
  takeReferenceLocked(x, n);
}

void EchoCanceller::feedReferenceStereo(const float* l, const float* r, int64_t n) {
  if (n < 1) {
    return;
  }
  std::lock_guard ref(refLock_);
  if (!takesReference_) {
    return;
  }
  // The scratch buffer has a fixed size, so long input is mixed in pieces without allocating.
  // Halving the sum keeps the mix within the range of its inputs: 0.8 and 0.4 give 0.6.
  for (int64_t at = 0; at < n; at += kMixChunk) {
    int64_t len = std::min(kMixChunk, n - at);
    for (int64_t i = 0; i < len; ++i) {
      mixScratch_[static_cast<size_t>(i)] = (l[at + i] + r[at + i]) * 0.5f;
    }
    takeReferenceLocked(mixScratch_.data(), len);
  }
}

// The caller holds refLock_ and has checked that n is at least 1, which the division for the mean
// square relies on.
void EchoCanceller::takeReferenceLocked(const float* x, int64_t n) {
  double s = sumOfSquares(x, n);
  levelRef_ += s;
  levelRefCount_ += n;
  gate_.feedReference(n, static_cast<float>(s / static_cast<double>(n)));
  if (apm_) {
    for (int64_t at = 0; at < n; at += kBridgeChunk) {
      bvapm_render(apm_, x + at, static_cast<int32_t>(std::min(kBridgeChunk, n - at)));
    }
  } else {
    ring_.write(x, n);
  }
}

// The two locks are taken in turn, not together, so the microphone and reference figures may cover
// slightly different stretches. The ring's underruns and skips are copied without being cleared
// here.
EchoStatistics EchoCanceller::takeStatistics() {
  EchoStatistics stats;
  {
    std::lock_guard state(stateLock_);
    stats.micInDB = levelDB(levelIn_, levelMic_);
    stats.micOutDB = levelDB(levelOut_, levelMic_);
    stats.erleDB = apm_ ? erleDB_ : filter_.erleDB();
    stats.peakDelayMs = apm_ ? peakDelayMs_ : filter_.peakDelayMs();
    if (farOnlySamples_ > 0 && farOnlyMic_ > 0.0) {
      // Energy 1.0 in and 0.01 out is 20 dB. The lower bound avoids dividing by zero when the
      // output was fully silent.
      stats.reductionDB = static_cast<float>(10.0 * std::log10(farOnlyMic_ / std::max(farOnlyOut_, 1e-30)));
    }
    stats.farEndOnlySeconds = static_cast<double>(farOnlySamples_) / 48000.0;
    levelIn_ = 0.0;
    levelOut_ = 0.0;
    levelMic_ = 0;
    farOnlyMic_ = 0.0;
    farOnlyOut_ = 0.0;
    farOnlySamples_ = 0;
  }
  std::lock_guard ref(refLock_);
  stats.refDB = levelRefCount_ >= 1
                    ? static_cast<float>(10.0 * std::log10(std::max(1e-12, levelRef_ / levelRefCount_)))
                    : -120.0f;
  stats.underruns = ring_.underruns;
  stats.skips = ring_.skips;
  levelRef_ = 0.0;
  levelRefCount_ = 0;
  return stats;
}

std::string echoReportLine(const EchoStatistics& s) {
  char line[320];
  // Text beyond 319 characters is cut off, never written past the buffer.
  std::snprintf(line, sizeof line,
                "Brevanta Guest: speaker echo: erle %.1f dB, echo delay ~%.0f ms, mic %.0f -> %.0f dBFS, "
                "reference %.0f dBFS, underruns %d, skips %d, measured reduction %.1f dB over %.1f s",
                s.erleDB, s.peakDelayMs, s.micInDB, s.micOutDB, s.refDB, static_cast<int>(s.underruns),
                static_cast<int>(s.skips), s.reductionDB, s.farEndOnlySeconds);
  return line;
}

}  // namespace brevanta
