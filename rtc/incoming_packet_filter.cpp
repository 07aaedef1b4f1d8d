/*
 * Holds one process-wide packet filter behind a mutex, with an atomic flag that lets callers skip
 * the lock while none is set.
 */
#include "rtc/incoming_packet_filter.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace brevanta::rtc {

namespace {

std::atomic<bool> filterSet{false};
std::mutex filterMutex;
std::shared_ptr<const IncomingPacketFilter> currentFilter;  // filterMutex

}  // namespace

void setIncomingPacketFilterForTesting(IncomingPacketFilter filter) {
  std::lock_guard lock(filterMutex);
  currentFilter = filter ? std::make_shared<const IncomingPacketFilter>(std::move(filter)) : nullptr;
  filterSet.store(currentFilter != nullptr, std::memory_order_release);
}

bool incomingPacketFilteredOut(const Message& packet) {
  if (!filterSet.load(std::memory_order_acquire)) return false;
  std::shared_ptr<const IncomingPacketFilter> filter;
  {
    std::lock_guard lock(filterMutex);
    // The copied pointer keeps the filter alive if it is replaced meanwhile, and lets it run
    // outside the lock.
    filter = currentFilter;
  }
  return filter && (*filter)(packet);
}

}  // namespace brevanta::rtc
