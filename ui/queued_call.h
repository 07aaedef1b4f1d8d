// A call handed to a QObject's thread through Qt's event queue. Qt passes it from thread to thread under
// locks of its own that ThreadSanitizer cannot see, so every such call also passes one lock it can: the
// poster holds it while posting, and the call takes it before it reads anything the poster wrote.
#pragma once

#include <QMetaObject>
#include <QObject>

#include <mutex>
#include <utility>

namespace brevanta {

inline std::mutex& queuedCallLock() {
  static std::mutex lock;
  return lock;
}

// Runs `call` on `receiver`'s thread, unless the receiver is gone by then.
template <typename Call>
void postQueuedCall(QObject* receiver, Call call) {
  std::lock_guard<std::mutex> posting(queuedCallLock());
  QMetaObject::invokeMethod(
      receiver,
      [call = std::move(call)]() mutable {
        { std::lock_guard<std::mutex> handedOver(queuedCallLock()); }
        call();
      },
      Qt::QueuedConnection);
}

}  // namespace brevanta
