// Drives a MainQueue from Qt's event loop: a post from any thread wakes the loop, and delayed tasks run
// from a single-shot timer set to the earliest one that is due.
#pragma once

#include "platform/main_queue.h"

#include <QObject>
#include <QTimer>

#include <memory>

namespace brevanta {

class MainQueuePump : public QObject {
  Q_OBJECT
public:
  // Takes over `queue`'s wake-up hook until destroyed. Create it on the main thread.
  explicit MainQueuePump(MainQueue& queue, QObject* parent = nullptr);
  ~MainQueuePump() override;

private:
  void drain();
  struct Link;

  MainQueue& queue_;
  QTimer due_;
  std::shared_ptr<Link> link_;
};

}  // namespace brevanta
