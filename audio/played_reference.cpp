#include "audio/played_reference.h"

#include <algorithm>
#include <cmath>

namespace brevanta {

PlayedReference::PlayedReference(int channels, int64_t prime, int64_t settle, const Clock* clock)
    : channels_(channels == 1 ? 1 : 2),
      prime_(std::clamp<int64_t>(prime, 1, kCap)),
      settle_(std::max<int64_t>(settle, 0)),
      left_(static_cast<size_t>(kRing), 0.0f),
      right_(channels_ == 2 ? static_cast<size_t>(kRing) : 0, 0.0f),
      clock_(clock ? *clock : Clock::system()) {}

void PlayedReference::push(const float* left, const float* right, int64_t n) {
  if (n < 1) return;
  std::lock_guard<std::mutex> l(m_);
  // Frames whose places the microphone has passed are of no use any more.
  const int64_t late = std::clamp<int64_t>(read_ - written_, 0, n);
  dropped_ += late;
  for (int64_t i = late; i < n; ++i) {
    const auto at = static_cast<size_t>((written_ + i) % kRing);
    left_[at] = left[i];
    if (channels_ == 2) right_[at] = right[i];
  }
  written_ += n;
  if (tracking_) {
    // The producer's frames against the microphone's, both counted from where the tracking started, and the
    // microphone's moved on by the time since its last pull: the depth a microphone at exactly its own rate
    // would find now, whether this delivery is 10 ms or a burst of 85.
    const double sincePull =
        static_cast<double>(clock_.nowNanos() - lastPullNanos_) * (static_cast<double>(kRate) * 1e-9);
    pushAhead_ = static_cast<double>(written_ - micFrames_) - sincePull;
    pushed_ = true;
  }
  // Until the places are set the queue keeps its depth; after that, what the ring no longer holds is gone.
  const int64_t over = written_ - read_ - (placed_ ? kRing : prime_);
  if (over > 0) {
    read_ += over;
    if (placed_) dropped_ += over;
  }
}

int64_t PlayedReference::pull(float* left, float* right, int64_t n) {
  if (n < 1) return 0;
  int64_t take = 0;
  {
    std::lock_guard<std::mutex> l(m_);
    if (!placed_) {
      settled_ = std::min(settled_ + n, settle_);
      placed_ = settled_ == settle_ && written_ - read_ >= prime_;
      readFrac_ = 0.0;
      // The microphone's start-up burst is over: its frames count against the producer's from here on.
      if (placed_ && !tracking_) {
        tracking_ = true;
        micFrames_ = written_;
        sinceStep_ = 0;
        pushed_ = false;
        drift_.restart();
      }
    }
    if (tracking_) {
      // One observation every 256 microphone frames: the depth the last delivery landed at. Late frames,
      // new places and dry runs leave it alone, so it keeps measuring the clocks through all of them.
      for (sinceStep_ += n; sinceStep_ >= DriftTracker::kStep; sinceStep_ -= DriftTracker::kStep) {
        if (pushed_) drift_.observe(pushAhead_);
      }
      micFrames_ += n;
    }
    lastPullNanos_ = clock_.nowNanos();
    if (placed_) {
      // Depth again: a producer that was held up has caught up with its places.
      if (written_ - read_ >= prime_ / 2) behind_ = 0;
      ahead_ = written_ - read_ > kCap ? ahead_ + n : 0;
      if (ahead_ >= kAheadLimit) {
        // Not a microphone catching up but a faster clock: back to the depth it started at.
        dropped_ += written_ - prime_ - read_;
        read_ = written_ - prime_;
        readFrac_ = 0.0;
        ahead_ = 0;
      }
      const double rate = drift_.rate();
      if (rate == 1.0 && readFrac_ == 0.0) {
        take = std::clamp<int64_t>(written_ - read_, 0, n);
        for (int64_t i = 0; i < take; ++i) {
          const auto at = static_cast<size_t>((read_ + i) % kRing);
          left[i] = left_[at];
          if (channels_ == 2) right[i] = right_[at];
        }
        read_ += n;
      } else {
        take = readAtRate(left, right, n, rate);
      }
      if (take < n) {
        if (behind_ == 0) ++dryRuns_;
        behind_ += n;
      } else if (behind_ > 0) {
        behind_ += n;
      }
      if (behind_ >= kBehindLimit) {
        // Not held up but slower: it gets its depth again, from the next frame it delivers.
        placed_ = false;
        behind_ = 0;
        read_ = written_;
      }
    }
  }
  std::fill(left + take, left + n, 0.0f);
  if (channels_ == 2) std::fill(right + take, right + n, 0.0f);
  return take;
}

int64_t PlayedReference::readAtRate(float* left, float* right, int64_t n, double rate) {
  // What has not come (or is no longer held) reads as silence.
  const auto sample = [this](const std::vector<float>& ring, int64_t i) {
    return i < written_ && i >= written_ - kRing && i >= 0 ? ring[static_cast<size_t>(i % kRing)] : 0.0f;
  };
  int64_t take = 0;
  for (int64_t k = 0; k < n; ++k) {
    const double pos = readFrac_ + rate * static_cast<double>(k);
    const double whole = std::floor(pos);
    const int64_t i = read_ + static_cast<int64_t>(whole);
    if (i >= written_) break;  // the rest has not come either
    const auto t = static_cast<float>(pos - whole);
    left[k] = lagrangeAt(sample(left_, i - 1), sample(left_, i), sample(left_, i + 1), sample(left_, i + 2), t);
    if (channels_ == 2) {
      right[k] =
          lagrangeAt(sample(right_, i - 1), sample(right_, i), sample(right_, i + 1), sample(right_, i + 2), t);
    }
    ++take;
  }
  const double end = readFrac_ + rate * static_cast<double>(n);
  const double whole = std::floor(end);
  read_ += static_cast<int64_t>(whole);
  readFrac_ = end - whole;
  return take;
}

void PlayedReference::reset() {
  std::lock_guard<std::mutex> l(m_);
  written_ = read_ = behind_ = ahead_ = settled_ = 0;
  placed_ = false;
  // Another engine may run on other devices: their clocks are found anew.
  drift_.forget();
  tracking_ = false;
  readFrac_ = 0.0;
}

double PlayedReference::rate() const {
  std::lock_guard<std::mutex> l(m_);
  return drift_.rate();
}

int64_t PlayedReference::queued() const {
  std::lock_guard<std::mutex> l(m_);
  return std::max<int64_t>(written_ - read_, 0);
}

int64_t PlayedReference::dryRuns() const {
  std::lock_guard<std::mutex> l(m_);
  return dryRuns_;
}

int64_t PlayedReference::dropped() const {
  std::lock_guard<std::mutex> l(m_);
  return dropped_;
}

}  // namespace brevanta
