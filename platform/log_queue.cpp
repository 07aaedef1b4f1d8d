/*
 * Leaks its queue through a static pointer, so exit destroys nothing.
 */
#include "platform/log_queue.h"

namespace brevanta {

SerialQueue& logQueue() {
  static SerialQueue* queue = new SerialQueue("brevanta.log");
  return *queue;
}

}  // namespace brevanta
