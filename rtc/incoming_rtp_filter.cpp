/*
 * Keeps a replaceable, process-wide RTP filter as a shared pointer and asks it about each packet
 * passed in, with an atomic flag as shortcut.
 */
#include "rtc/incoming_rtp_filter.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace brevanta::rtc {

namespace {

std::atomic<bool> filterSet{false};
std::mutex filterMutex;
std::shared_ptr<const IncomingRtpFilter> currentFilter;  // filterMutex

}  // namespace

void setIncomingRtpFilterForTesting(IncomingRtpFilter filter) {
  std::lock_guard lock(filterMutex);
  currentFilter = filter ? std::make_shared<const IncomingRtpFilter>(std::move(filter)) : nullptr;
  filterSet.store(currentFilter != nullptr, std::memory_order_release);
}

bool incomingRtpFilteredOut(const Message& rtpPacket) {
  if (!filterSet.load(std::memory_order_acquire)) return false;
  std::shared_ptr<const IncomingRtpFilter> filter;
  {
    std::lock_guard lock(filterMutex);
    filter = currentFilter;
  }
  // The filter may have been removed after the flag was read; a null pointer then keeps the
  // packet.
  return filter && (*filter)(rtpPacket);
}

}  // namespace brevanta::rtc
