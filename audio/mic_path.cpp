/*
 * Turns each microphone buffer into 48 kHz stereo and decides which input channel to send. Under
 * one lock a buffer is scanned, reduced to one channel, resampled if needed, passed through echo
 * control and metered. The scan only leaves its findings in pending fields; `handleMicBuffer`
 * collects them and sends lines and reports after unlocking, before it delivers the audio. The
 * resets take the same lock, so they fall between buffers' locked sections, never inside one.
 */
#include "audio/mic_path.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "audio/audio_log.h"
#include "audio/echo_canceller.h"
#include "platform/stream_resampler.h"

namespace brevanta {

MicPath::MicPath(EchoCanceller* echo, const Clock& clock, Reports reports)
    : echo_(echo),
      clock_(clock),
      reports_(std::move(reports)),
      windowStart_(clock.nowSeconds()),
      levelAt_(clock.nowSeconds()) {}

MicPath::~MicPath() = default;

float MicPath::levelDBFS(float rms) {
  // The negated comparison sends NaN to the floor as well. Above it, 0.1 gives 20 * log10(0.1) =
  // -20.
  if (!(rms > 3e-5f)) return -90.0f;
  return std::max(20.0f * std::log10(rms), -90.0f);
}

int64_t MicPath::handleMicBuffer(const float* in, int64_t frames, int channels, double rate, bool voiceProcessing,
                                 bool muted, const Deliver* deliver) {
  // Counted ahead of the checks below, so dropped buffers still show that the microphone is
  // delivering.
  const int64_t calls = tapCalls_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (calls == 1 || calls % 400 == 0) {
    audioLog("Brevanta Guest: microphone buffers %lld, %d ch float32 at %.0f Hz, %lld frames",
             static_cast<long long>(calls), channels, rate, static_cast<long long>(frames));
  }
  if (!deliver || !*deliver) return 0;
  if (!in || frames < 1 || channels < 1 || !(rate > 0.0)) return 0;

  std::function<void(bool)> silence;
  bool silenceValue = false;
  bool restart = false;
  float level = 0.0f;
  bool levelDue = false;
  std::vector<std::string> lines;
  int64_t n = frames;
  {
    std::lock_guard<std::mutex> l(lock_);
    // The scan comes before the channel is read, so a window that closes on this buffer already
    // changes what this buffer sends. The clamp after it covers a source with fewer channels: a
    // stored channel 3 reads channel 1 of a stereo buffer.
    scanMicChannels(in, frames, channels, voiceProcessing);
    // The scan decides what is due; the reports go out after the lock.
    const int channel = std::min(micChannel_, channels - 1);
    mono_.resize(static_cast<size_t>(frames));
    for (int64_t i = 0; i < frames; ++i) mono_[static_cast<size_t>(i)] = in[i * channels + channel];
    float* x = mono_.data();
    if (std::fabs(rate - 48000.0) > 1.0) {
      const auto from = static_cast<uint32_t>(std::lround(rate));
      if (!converter_ || converterRate_ != rate) {
        // Kept across buffers: its filter state carries a signal cut into buffers through unbroken.
        converter_ = std::make_unique<StreamResampler>(1, from, 48000);
        converterRate_ = rate;
      }
      converter_->process(x, frames, converted_);
      // The converter may hold back its first frames. Returning here leaves the pending lines and
      // reports in place for a later buffer.
      if (converted_.empty()) return 0;
      x = converted_.data();
      n = static_cast<int64_t>(converted_.size());
    }
    // This callback runs with `lock_` held, unlike the other reports, so it must not call a method
    // that takes the lock.
    if (reports_.beforeEcho) reports_.beforeEcho(n);
    if (echo_) echo_->processMic(x, n);
    if (const auto due = reportLevel(x, n, muted)) {
      levelDue = true;
      level = *due;
    }
    // Zeros are written first and stay when muted, so the receiver still gets `n` frames and its
    // timing is unaffected.
    stereo_.assign(static_cast<size_t>(2 * n), 0.0f);
    if (!muted) {
      for (int64_t i = 0; i < n; ++i) {
        stereo_[static_cast<size_t>(2 * i)] = x[i];
        stereo_[static_cast<size_t>(2 * i + 1)] = x[i];
      }
    }
    lines.swap(pendingLines_);
    restart = pendingRestart_;
    pendingRestart_ = false;
    if (pendingSilence_) {
      silenceValue = *pendingSilence_;
      pendingSilence_.reset();
      silence = reports_.silence;
    }
  }
  // With the lock released, a report may call back into the resets or getters.
  for (const auto& line : lines) audioLogLine(line);
  if (restart && reports_.restartWithoutVoiceProcessing) reports_.restartWithoutVoiceProcessing();
  if (silence) silence(silenceValue);
  if (levelDue && reports_.level) reports_.level(level);
  (*deliver)(stereo_.data(), n);
  return n;
}

// The caller holds `lock_`. Buffers only raise the per-channel peaks until the window is 2 s old;
// the one that closes it makes the decision. Channels beyond the first 16 are not considered.
void MicPath::scanMicChannels(const float* in, int64_t frames, int channels, bool voiceProcessing) {
  const int scanned = std::min(kScanChannels, channels);
  for (int c = 0; c < scanned; ++c) {
    float peak = windowPeaks_[static_cast<size_t>(c)];
    for (int64_t i = 0; i < frames; ++i) peak = std::max(peak, std::fabs(in[i * channels + c]));
    windowPeaks_[static_cast<size_t>(c)] = peak;
  }
  const double now = clock_.nowSeconds();
  if (now - windowStart_ < kScanWindowSeconds) return;
  const std::array<float, kScanChannels> peaks = windowPeaks_;
  windowStart_ = now;
  windowPeaks_.fill(0.0f);
  std::string text;
  char one[32];
  for (int c = 0; c < scanned; ++c) {
    std::snprintf(one, sizeof one, "%s%.4f", c ? " " : "", static_cast<double>(peaks[static_cast<size_t>(c)]));
    text += one;
  }
  pendingLines_.push_back(
      audioLogText("Brevanta Guest: microphone loudest per channel %s, sending channel %d", text.c_str(), micChannel_));
  // A current channel that is audible is kept even if another is louder, so sending doesn't hop
  // between channels. The bounds check matters when the source now has fewer channels than the
  // stored index.
  if (micChannel_ < scanned && peaks[static_cast<size_t>(micChannel_)] > kAudiblePeak) {
    if (silentReported_) {
      silentReported_ = false;
      // False is a report of its own, that sound is back; an empty optional means there is nothing
      // to report.
      pendingSilence_ = false;
    }
    return;
  }
  // The first audible channel wins, not the loudest: peaks of 0, 0.02 and 0.3 select channel 1.
  for (int c = 0; c < scanned; ++c) {
    if (peaks[static_cast<size_t>(c)] > kAudiblePeak) {
      pendingLines_.push_back(audioLogText("Brevanta Guest: channel %d is silent, using channel %d", micChannel_, c));
      micChannel_ = c;
      return;
    }
  }
  // With voice processing on, the first silent window asks for the restart and only a later one
  // reports silence. Each flag keeps its step from repeating in further silent windows.
  if (voiceProcessing && !triedWithoutVoiceProcessing_) {
    triedWithoutVoiceProcessing_ = true;
    pendingLines_.push_back("Brevanta Guest: microphone is silent with echo cancellation, restarting without it");
    pendingRestart_ = true;
  } else if (!silentReported_) {
    silentReported_ = true;
    pendingLines_.push_back("Brevanta Guest: microphone delivers only silence");
    pendingSilence_ = true;
  }
}

std::optional<float> MicPath::reportLevel(const float* x, int64_t n, bool muted) {
  float rms = 0.0f;
  if (!muted) {
    double s = 0.0;
    for (int64_t i = 0; i < n; ++i) s += static_cast<double>(x[i]) * x[i];
    rms = static_cast<float>(std::sqrt(s / static_cast<double>(n)));
  }
  // Energy is weighted by frames so that buffers of unequal length average correctly. 480 frames
  // at 0.1 and 480 muted ones give sqrt(4.8 / 960), about 0.071 or -23 dBFS.
  levelSum_ += rms * rms * static_cast<float>(n);
  levelCount_ += static_cast<float>(n);
  const double now = clock_.nowSeconds();
  if (now - levelAt_ < kLevelSeconds || !(levelCount_ > 0.0f)) return std::nullopt;
  const float value = std::sqrt(levelSum_ / levelCount_);
  levelAt_ = now;
  levelSum_ = levelCount_ = 0.0f;
  return levelDBFS(value);
}

// The scan window and its peaks are kept, so the first window to close afterwards can still count
// sound from before the stop.
void MicPath::resetForStop() {
  std::lock_guard<std::mutex> l(lock_);
  micChannel_ = 0;
  silentReported_ = false;
  triedWithoutVoiceProcessing_ = false;
  pendingSilence_.reset();
  pendingRestart_ = false;
}

// The silence flags survive a switch: sound on the new microphone can still take back an earlier
// notice, and a restart already asked for isn't asked again.
void MicPath::resetForSwitch() {
  {
    std::lock_guard<std::mutex> l(lock_);
    windowStart_ = clock_.nowSeconds();
    windowPeaks_.fill(0.0f);
    micChannel_ = 0;
  }
  resetTapCalls();
}

void MicPath::resetChannel() {
  std::lock_guard<std::mutex> l(lock_);
  micChannel_ = 0;
}

int MicPath::micChannel() const {
  std::lock_guard<std::mutex> l(lock_);
  return micChannel_;
}

bool MicPath::silentReported() const {
  std::lock_guard<std::mutex> l(lock_);
  return silentReported_;
}

}  // namespace brevanta
