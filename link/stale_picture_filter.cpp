/*
 * Judges each picture by its lateness against the least one in `least_`; stale pictures never
 * enter that window, so a backlog cannot shift the present it is measured by.
 */
#include "link/stale_picture_filter.h"

namespace brevanta {

bool StalePictureFilter::take(uint32_t timestamp90k, double now) {
  std::lock_guard lock(m_);
  if (started_) {
    // The signed difference carries over the 32-bit wrap and allows steps back: 0xfffffff0 to 0x10
    // adds 32 ticks.
    unwrapped_ += static_cast<int32_t>(timestamp90k - lastTimestamp_);
  } else {
    started_ = true;
  }
  lastTimestamp_ = timestamp90k;
  const double timestamp = static_cast<double>(unwrapped_) / 90'000.0;
  const double lateness = now - timestamp;

  if (!least_.empty() && lateness - least_.front().lateness > options_.staleSeconds) {
    if (!staleRun_) staleRun_ = Run{now, timestamp};
    const double elapsed = now - staleRun_->arrival;
    // A 6 s backlog drained in 1.5 s has advanced about 4 s after 1 s, more than 1 + 0.5, so it
    // stays dropped.
    const double advanced = timestamp - staleRun_->timestamp;
    // A drained backlog runs ahead of the clock; a stream that jumped keeps pace with it.
    if (elapsed < options_.resyncSeconds || advanced > elapsed + options_.staleSeconds / 2) {
      ++dropped_;
      return false;
    }
    // Left in place, the old minimum would mark the new timeline stale again.
    least_.clear();
  }
  staleRun_.reset();
  while (!least_.empty() && least_.back().lateness >= lateness) least_.pop_back();
  // Later entries were popped because this newer one outlasts them in the window.
  least_.push_back({shownCount_, lateness});
  ++shownCount_;
  while (least_.front().index + options_.window < shownCount_) least_.pop_front();
  return true;
}

uint64_t StalePictureFilter::dropped() const {
  std::lock_guard lock(m_);
  return dropped_;
}

}  // namespace brevanta
