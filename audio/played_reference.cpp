#include "audio/played_reference.h"

#include <algorithm>

namespace brevanta {

PlayedReference::PlayedReference(int channels, int64_t prime, int64_t settle)
    : channels_(channels == 1 ? 1 : 2),
      prime_(std::clamp<int64_t>(prime, 1, kCap)),
      settle_(std::max<int64_t>(settle, 0)),
      left_(static_cast<size_t>(kRing), 0.0f),
      right_(channels_ == 2 ? static_cast<size_t>(kRing) : 0, 0.0f) {}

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
    }
    if (placed_) {
      // Depth again: a producer that was held up has caught up with its places.
      if (written_ - read_ >= prime_ / 2) behind_ = 0;
      ahead_ = written_ - read_ > kCap ? ahead_ + n : 0;
      if (ahead_ >= kAheadLimit) {
        // Not a microphone catching up but a faster clock: back to the depth it started at.
        dropped_ += written_ - prime_ - read_;
        read_ = written_ - prime_;
        ahead_ = 0;
      }
      take = std::clamp<int64_t>(written_ - read_, 0, n);
      for (int64_t i = 0; i < take; ++i) {
        const auto at = static_cast<size_t>((read_ + i) % kRing);
        left[i] = left_[at];
        if (channels_ == 2) right[i] = right_[at];
      }
      read_ += n;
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

void PlayedReference::reset() {
  std::lock_guard<std::mutex> l(m_);
  written_ = read_ = behind_ = ahead_ = settled_ = 0;
  placed_ = false;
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
