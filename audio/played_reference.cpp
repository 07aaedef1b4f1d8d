#include "audio/played_reference.h"

#include <algorithm>

namespace brevanta {

PlayedReference::PlayedReference(int channels, int64_t prime)
    : channels_(channels == 1 ? 1 : 2),
      prime_(std::clamp<int64_t>(prime, 1, kCap)),
      left_(static_cast<size_t>(kCap), 0.0f),
      right_(channels_ == 2 ? static_cast<size_t>(kCap) : 0, 0.0f) {}

void PlayedReference::push(const float* left, const float* right, int64_t n) {
  if (n < 1) return;
  std::lock_guard<std::mutex> l(m_);
  if (n > kCap) {
    left += n - kCap;
    if (channels_ == 2) right += n - kCap;
    dropped_ += n - kCap;
    n = kCap;
  }
  const int64_t over = size_ + n - kCap;
  if (over > 0) {
    read_ = (read_ + over) % kCap;
    size_ -= over;
    dropped_ += over;
  }
  int64_t at = (read_ + size_) % kCap;
  for (int64_t done = 0; done < n;) {
    const int64_t run = std::min(n - done, kCap - at);
    std::copy(left + done, left + done + run, left_.begin() + at);
    if (channels_ == 2) std::copy(right + done, right + done + run, right_.begin() + at);
    done += run;
    at = (at + run) % kCap;
  }
  size_ += n;
}

int64_t PlayedReference::pull(float* left, float* right, int64_t n) {
  if (n < 1) return 0;
  int64_t take = 0;
  {
    std::lock_guard<std::mutex> l(m_);
    if (!primed_ && size_ >= prime_) {
      primed_ = true;
      // A producer that was late, not slow, hands over its backlog at once: the frames whose places the
      // microphone has passed go, and the rest keep the places they had before it ran dry.
      const int64_t late = std::min(owed_, size_ - prime_);
      read_ = (read_ + late) % kCap;
      size_ -= late;
      dropped_ += late;
      owed_ = 0;
    }
    if (primed_) {
      take = std::min(n, size_);
      for (int64_t done = 0; done < take;) {
        const int64_t run = std::min(take - done, kCap - read_);
        std::copy(left_.begin() + read_, left_.begin() + read_ + run, left + done);
        if (channels_ == 2) std::copy(right_.begin() + read_, right_.begin() + read_ + run, right + done);
        done += run;
        read_ = (read_ + run) % kCap;
      }
      size_ -= take;
      if (take < n) {
        primed_ = false;
        ++dryRuns_;
        owed_ = n - take;
      }
    } else if (owed_ > 0) {
      owed_ = std::min(owed_ + n, kCap);
    }
  }
  std::fill(left + take, left + n, 0.0f);
  if (channels_ == 2) std::fill(right + take, right + n, 0.0f);
  return take;
}

void PlayedReference::reset() {
  std::lock_guard<std::mutex> l(m_);
  read_ = size_ = owed_ = 0;
  primed_ = false;
}

int64_t PlayedReference::queued() const {
  std::lock_guard<std::mutex> l(m_);
  return size_;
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
