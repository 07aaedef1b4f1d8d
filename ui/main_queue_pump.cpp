#include "ui/main_queue_pump.h"

#include <QMetaObject>

#include <atomic>
#include <mutex>

#include "ui/queued_call.h"

namespace brevanta {

// What the wake-up hook holds: the hook may run on another thread after the pump is gone, so it reaches
// the pump only through this link, under its lock.
struct MainQueuePump::Link {
  std::mutex m;
  MainQueuePump* pump = nullptr;
  std::atomic<bool> pending{false};
};

MainQueuePump::MainQueuePump(MainQueue& queue, QObject* parent)
    : QObject(parent), queue_(queue), link_(std::make_shared<Link>()) {
  link_->pump = this;
  due_.setSingleShot(true);
  connect(&due_, &QTimer::timeout, this, &MainQueuePump::drain);
  std::weak_ptr<Link> weak = link_;
  queue_.setWakeup([weak] {
    auto link = weak.lock();
    if (!link || link->pending.exchange(true)) return;  // one queued drain serves every post before it
    std::lock_guard<std::mutex> lock(link->m);
    if (link->pump) postQueuedCall(link->pump, [pump = link->pump] { pump->drain(); });
  });
  // Tasks posted before the pump existed.
  QMetaObject::invokeMethod(this, &MainQueuePump::drain, Qt::QueuedConnection);
}

MainQueuePump::~MainQueuePump() {
  queue_.setWakeup(nullptr);
  std::lock_guard<std::mutex> lock(link_->m);
  link_->pump = nullptr;
}

void MainQueuePump::drain() {
  link_->pending.store(false);
  queue_.runDue();
  if (auto next = queue_.nextDue()) {
    const int64_t wait = *next - queue_.clock().nowNanos();
    // Rounded up, so the timer never fires just before the task is due and spins.
    const int64_t ms = wait <= 0 ? 0 : (wait + 999'999) / 1'000'000;
    due_.start(static_cast<int>(std::min<int64_t>(ms, 24 * 3600 * 1000)));
  } else {
    due_.stop();
  }
}

}  // namespace brevanta
