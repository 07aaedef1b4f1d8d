// The one queue on which log lines are written, to the system logger and to the log files in the Caches
// folder: either can stall (a busy journal, a slow disk), and the threads that log (capture, render and
// receive threads among them) must never wait for that.
#pragma once

#include "platform/serial_queue.h"

namespace brevanta {

// Made on first use and never destroyed: lines may be logged from any thread until the very end.
SerialQueue& logQueue();

}  // namespace brevanta
